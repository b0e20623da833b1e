// jbagent_main.cpp: the entry point of JBAGENT32.EXE, a console program (see jbagent.h).
#include "jbagent.h"

int main(int argc, char** argv) { return RunServerAgent(argc, argv); }
