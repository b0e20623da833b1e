// resources.cpp: the launcher's string table.
#include "resources.h"

const LauncherString kLauncherStrings[] = {
    {IDS_TITLE, "Software Distribution Server Agent Launcher"},
    {IDS_EXIT, "E&xit"},
    {IDS_ALREADY_RUNNING, "Software Distribution Server Agent Launcher is already running!"},
    {IDS_NO_CONFIGURATION, "Unable to obtain configuration information."},
    {IDS_NO_SITE_DATABASE, "Unable to access Site Database in %s"},
    {IDS_NO_AGENT_LAUNCH, "Unable to launch server agent to process jobs on server: %s"},
    {IDS_OUT_OF_MEMORY, "The Server Agent Launcher is exiting due to out-of-memory."},
    {IDS_NO_DISTRIBUTION_DB, "Unable to access Distribution database: %s."},
    {IDS_NO_PRIMARY_CACHE, "Unable to open the primary cache file."},
    {IDS_NO_MERGE, "Unable to merge cache files."},
    {IDS_SHUTDOWN_NOTICE,
     "Shutdown in progress.  Waiting for all the Server Agent processes to complete..."},
    {IDS_UNTRANSLATED_START, "***** Start of Non-Translatable strings"},
    {IDS_MAXSERVERAGENTS, "MAXSERVERAGENTS"},
    {IDS_TERMINATE, "TERMINATE"},
    {IDS_UNTRANSLATED_END, "***** End of Non-Translatable strings"},
};

const size_t kLauncherStringCount = sizeof kLauncherStrings / sizeof kLauncherStrings[0];
