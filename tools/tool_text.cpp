// tool_text.cpp: how distctl shows what it read — the one routine that makes stored
// text printable, JSON string literals, and listings as aligned tables or JSON.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tool.h"

namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  out += escaped;
}

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 when the
// bytes there are no valid sequence (overlong forms and surrogates included).
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t* codePoint) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t cp = 0, minimum = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return length;
}

// Columns on a terminal, near enough: one per character of UTF-8, one per other byte.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

}  // namespace

std::string PrintableText(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto c = static_cast<unsigned char>(stored[i]);
    if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, c);
    } else if (c == 0xC2 && i + 1 < stored.size() &&
               static_cast<unsigned char>(stored[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(stored[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8: terminals act on these as they do on ESC sequences.
      AppendEscape(out, c);
      AppendEscape(out, static_cast<unsigned char>(stored[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonString(std::string_view stored) {
  std::string out = "\"";
  char escaped[8];
  for (size_t i = 0; i < stored.size();) {
    uint32_t cp = 0;
    size_t length = Utf8Sequence(stored, i, &cp);
    if (length == 0) {  // a byte of no valid sequence: the character of its number
      cp = static_cast<unsigned char>(stored[i]);
      length = 1;
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
      out += escaped;
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      out.append(stored.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

std::string Table::Text(bool header) const {
  std::vector<std::vector<std::string>> shown;
  if (header) {
    shown.emplace_back();
    for (const Column& c : columns_) shown.back().push_back(c.header);
  }
  for (const auto& row : rows_) {
    shown.emplace_back();
    for (const Cell& cell : row)
      shown.back().push_back(cell.kind == Cell::kNone ? "-" : PrintableText(cell.text));
  }
  std::vector<size_t> widths(columns_.size(), 0);
  for (const auto& row : shown)
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  // A column of numbers is right-aligned, its header too.
  std::vector<bool> numeric(columns_.size(), !rows_.empty());
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.size() && c < numeric.size(); ++c)
      if (row[c].kind == Cell::kText) numeric[c] = false;

  std::string out;
  for (const auto& row : shown) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      const size_t pad = widths[c] - DisplayWidth(row[c]);
      const bool last = c + 1 == row.size();
      if (c > 0) line += "  ";
      if (numeric[c]) line.append(pad, ' ');
      line += row[c];
      if (!numeric[c] && !last) line.append(pad, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string Table::Json() const {
  std::string out = "[";
  for (size_t r = 0; r < rows_.size(); ++r) {
    out += r == 0 ? "\n  {" : ",\n  {";
    for (size_t c = 0; c < columns_.size() && c < rows_[r].size(); ++c) {
      const Cell& cell = rows_[r][c];
      if (c > 0) out += ", ";
      out += JsonString(columns_[c].key) + ": ";
      out += cell.kind == Cell::kNone     ? "null"
             : cell.kind == Cell::kNumber ? cell.text
                                          : JsonString(cell.text);
    }
    out += "}";
  }
  return out + (rows_.empty() ? "]\n" : "\n]\n");
}

void PrintTable(const Table& table, const Arguments& args) {
  const std::string text = args.Has("--json") ? table.Json() : table.Text(!args.Has("--no-header"));
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string ShellQuote(std::string_view word) {
  const std::string shown = PrintableText(word);
  if (!shown.empty() &&
      shown.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "_-.,/:=@+%") == std::string::npos)
    return shown;
  std::string quoted = "'";
  for (char c : shown) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
