/*
 * Implements FilePath's operations by scanning the text for an optional leading drive letter and
 * the last '\' or '/'. BaseName feeds Extension and ReplaceExtension. DirName and BaseName both
 * strip trailing separators first, so "C:\a\" behaves like "C:\a".
 */
#include "base/files/file_path.h"

#include <cwctype>
#include <ostream>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

using StringType = FilePath::StringType;

constexpr wchar_t kSeparators[] = L"\\/";
constexpr wchar_t kExtensionSeparator = L'.';

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Length of a leading drive specification ("C:"), or 0.
size_t DriveLength(const StringType& path) {
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    return 2;
  }
  return 0;
}

// Removes separators at the end, but never the one that makes a path rooted ("\", "C:\").
void StripTrailingSeparators(StringType* path) {
  // The +1 keeps one character after the drive: "C:\\" becomes "C:\", a lone "\" stays, and "a\"
  // becomes "a".
  const size_t keep = DriveLength(*path) + 1;
  while (path->size() > keep && IsSeparator(path->back()))
    path->pop_back();
}

// Position of the dot that starts the last extension of the last component, or npos.
size_t ExtensionPosition(const StringType& path) {
  const size_t last_separator = path.find_last_of(kSeparators);
  const size_t name_start =
      last_separator == StringType::npos ? DriveLength(path) : last_separator + 1;
  const StringType name = path.substr(name_start);
  if (name.empty() || name == L"." || name == L"..")
    return StringType::npos;
  // The dot is searched for only in the last component, so "a.b\c" has no extension; a leading dot
  // counts, so ".bashrc" is all extension.
  const size_t dot = name.rfind(kExtensionSeparator);
  return dot == StringType::npos ? StringType::npos : name_start + dot;
}

}  // namespace

FilePath FilePath::DirName() const {
  StringType path = path_;
  StripTrailingSeparators(&path);
  const size_t drive = DriveLength(path);
  const size_t last_separator = path.find_last_of(kSeparators);

  if (last_separator == StringType::npos || last_separator < drive) {
    // No separator: the folder is the drive alone ("C:x" -> "C:") or the current folder.
    if (drive > 0)
      path.resize(drive);
    else
      path = L".";
  } else if (last_separator == drive) {
    path.resize(drive + 1);  // "C:\x" -> "C:\", "\x" -> "\"
  } else if (last_separator == drive + 1 && IsSeparator(path[drive])) {
    path.resize(drive + 2);  // "\\x" -> "\\"
  } else {
    path.resize(last_separator);
    StripTrailingSeparators(&path);  // "a\\\b" -> "a"
  }
  return FilePath(path);
}

FilePath FilePath::BaseName() const {
  // The drive is cut off first, so "C:" gives an empty name and "C:x" gives "x".
  StringType path = path_.substr(DriveLength(path_));
  StripTrailingSeparators(&path);
  const size_t last_separator = path.find_last_of(kSeparators);
  // A root keeps its separator: "C:\" gives "\", because its only separator is also its last
  // character.
  if (last_separator != StringType::npos && last_separator + 1 < path.size())
    path.erase(0, last_separator + 1);
  return FilePath(path);
}

FilePath::StringType FilePath::Extension() const {
  const StringType base = BaseName().value();
  const size_t dot = ExtensionPosition(base);
  return dot == StringType::npos ? StringType() : base.substr(dot);
}

FilePath FilePath::ReplaceExtension(const StringType& extension) const {
  const StringType base = BaseName().value();
  // A root's base name is a single separator, which is refused like "." and "..".
  if (base.empty() || base == L"." || base == L".." ||
      (base.size() == 1 && IsSeparator(base[0]))) {
    return FilePath();
  }
  StringType path = path_;
  const size_t dot = ExtensionPosition(path);
  if (dot != StringType::npos)
    path.resize(dot);
  // An empty extension stops after the cut: "a.txt" becomes "a".
  if (extension.empty() || extension == L".")
    return FilePath(path);
  // A missing dot is added: "png" and ".png" both turn "a.txt" into "a.png".
  if (extension[0] != kExtensionSeparator)
    path.push_back(kExtensionSeparator);
  path.append(extension);
  return FilePath(path);
}

FilePath FilePath::Append(const StringType& component) const {
  if (component.empty())
    return *this;
  if (path_.empty())
    return FilePath(component);
  StringType path = path_;
  // "C:" plus "x" gives "C:x", and a path that already ends in a separator, such as "C:\", gets
  // none added.
  const bool bare_drive = DriveLength(path) == path.size();
  if (!IsSeparator(path.back()) && !bare_drive)
    path.push_back(L'\\');
  path.append(component);
  return FilePath(path);
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(component.value());
}

std::string FilePath::AsUTF8Unsafe() const {
  return WideToUTF8(path_);
}

bool FilePath::operator==(const FilePath& that) const {
  // Paths of different length never match, so "C:\a" and "C:\a\" differ.
  if (path_.size() != that.path_.size())
    return false;
  const size_t drive = DriveLength(path_);
  if (drive > 0 && DriveLength(that.path_) > 0) {
    // "c:\a" equals "C:\a", but everything after the letter compares exactly, so "C:\a" and "C:\A"
    // differ.
    if (std::towupper(path_[0]) != std::towupper(that.path_[0]))
      return false;
    return path_.compare(1, StringType::npos, that.path_, 1, StringType::npos) == 0;
  }
  return path_ == that.path_;
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.AsUTF8Unsafe();
}

}  // namespace base
