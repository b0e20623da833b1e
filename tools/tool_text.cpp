// tool_text.cpp: how distctl shows what it read — the one routine that makes stored
// text printable, display widths, stored text in JSON, the JSON layout, and listings as
// aligned tables or JSON.
#include <locale.h>
#include <wchar.h>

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

// A UTF-8 locale for wcwidth, made once and used only while widths are measured, so
// that the program's own locale (and with it every other conversion) stays "C". Null
// when the system has none: every character then counts one column.
locale_t Utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    return static_cast<locale_t>(0);
  }();
  return locale;
}

// JSON writes a C1 control (U+0080 - U+009F, in UTF-8 C2 80 - C2 9F) and DEL as they
// are; escaped here, since a terminal may act on them. Inside the library's output such
// bytes can only stand in strings, and there an escape means the same character.
std::string EscapeTerminalControls(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  char escaped[8];
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(next));
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The layout of JsonText; `out` grows.
void Layout(const Json& value, std::string& out) {
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[";
    bool first = true;
    for (const Json& element : value) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      Layout(element, out);
    }
    out += "\n]";
  } else if (value.is_object()) {
    out += "{";
    bool first = true, arrayMember = false;
    for (const auto& [key, member] : value.items()) {
      const bool ownLine = member.is_array();
      arrayMember = arrayMember || ownLine;
      if (!first) out += ownLine ? ",\n " : ", ";
      first = false;
      out += Json(key).dump() + ": ";
      Layout(member, out);
    }
    out += arrayMember ? "\n}" : "}";
  } else {
    // Every stored text came through PutText, so a string that is no UTF-8 here is a
    // fault of the program: the library's strict handler throws, and RunTool says so.
    out += value.dump();
  }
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

size_t DisplayWidth(std::string_view text) {
  const locale_t utf8 = Utf8Locale();
  const locale_t previous = utf8 != static_cast<locale_t>(0) ? ::uselocale(utf8) : nullptr;
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t length = Utf8Sequence(text, i, &cp);
    if (length == 0) {  // a byte of no valid sequence: a terminal shows one cell for it
      ++width;
      ++i;
      continue;
    }
    const int w = utf8 != static_cast<locale_t>(0) ? ::wcwidth(static_cast<wchar_t>(cp)) : 1;
    width += w < 0 ? 1 : static_cast<size_t>(w);
    i += length;
  }
  if (previous != nullptr) ::uselocale(previous);
  return width;
}

bool IsValidUtf8(std::string_view text) {
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Sequence(text, i, &cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void PutText(Json& object, const std::string& key, std::string_view stored) {
  if (IsValidUtf8(stored)) {
    object[key] = std::string(stored);
    return;
  }
  std::string readable, hex;
  char digits[3];
  for (unsigned char c : stored) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  for (size_t i = 0; i < stored.size();) {
    uint32_t cp = 0;
    const size_t length = Utf8Sequence(stored, i, &cp);
    if (length == 0) {
      readable += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
      ++i;
    } else {
      readable.append(stored.substr(i, length));
      i += length;
    }
  }
  object[key] = readable;
  object[key + "_hex"] = hex;
}

std::string JsonText(const Json& value) {
  std::string out;
  Layout(value, out);
  return EscapeTerminalControls(out);
}

void PrintJson(const Json& value) {
  const std::string text = JsonText(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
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

Json Table::ToJson() const {
  Json rows = Json::array();
  for (const auto& row : rows_) {
    Json object = Json::object();
    for (size_t c = 0; c < columns_.size() && c < row.size(); ++c) {
      const Cell& cell = row[c];
      if (cell.kind == Cell::kText)
        PutText(object, columns_[c].key, cell.text);
      else if (cell.kind == Cell::kNumber)
        object[columns_[c].key] = cell.number;
      else
        object[columns_[c].key] = nullptr;
    }
    rows.push_back(std::move(object));
  }
  return rows;
}

void PrintTable(const Table& table, const Arguments& args) {
  if (args.Has("--json")) {
    PrintJson(table.ToJson());
    return;
  }
  const std::string text = table.Text(!args.Has("--no-header"));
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
