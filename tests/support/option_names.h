#pragma once
// The option names (-x, --long-name) that a text mentions, to check that a
// tool's man page documents every option its --help does. Roff's font and
// hyphen escapes (\fB, \-) are read through.

#include <cctype>
#include <set>
#include <string>

inline std::set<std::string> optionNames(const std::string& text)
{
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i)
  {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-')
    {
      plain += '-';
      ++i;
    }
    else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'f')
    {
      i += 2;
    }
    else
    {
      plain += text[i];
    }
  }
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  std::set<std::string> names;
  for (size_t i = 0; i < plain.size(); ++i)
  {
    const bool starts = i == 0 || std::isspace(static_cast<unsigned char>(plain[i - 1])) ||
                        plain[i - 1] == '[' || plain[i - 1] == '(' || plain[i - 1] == ',';
    const size_t dashes = plain.compare(i, 2, "--") == 0 ? 2 : plain[i] == '-' ? 1 : 0;
    if (!starts || dashes == 0 || i + dashes >= plain.size() || !letter(plain[i + dashes]))
    {
      continue;
    }
    size_t end = i + dashes;
    while (end < plain.size() && (letter(plain[end]) || plain[end] == '-'))
    {
      ++end;
    }
    names.insert(plain.substr(i, end - i));
    i = end;
  }
  return names;
}
