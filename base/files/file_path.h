#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <iosfwd>
#include <string>

namespace base {

// A Windows path held as wide text. Both '\\' and '/' separate components; Append writes '\\'.
// Operations are purely textual: nothing here touches the file system.
class FilePath {
 public:
  using CharType = wchar_t;
  using StringType = std::wstring;

  FilePath() = default;
  explicit FilePath(const StringType& path) : path_(path) {}

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // The path without its last component: "C:\a\b" -> "C:\a", "C:\a" -> "C:\", "b" -> ".".
  FilePath DirName() const;
  // The last component: "C:\a\b.txt" -> "b.txt"; trailing separators are ignored.
  FilePath BaseName() const;
  // The last extension of the last component with its dot (".exe"), or empty.
  StringType Extension() const;
  // The path with its last extension replaced by `extension`, given with or without its dot; an
  // empty extension (or ".") just removes it. Empty when the last component is empty, "." or "..".
  FilePath ReplaceExtension(const StringType& extension) const;

  // The path with `component` added after a separator. Appending to an empty path gives the
  // component alone; appending to a bare drive ("C:") adds no separator, as "C:x" and "C:\x" differ.
  FilePath Append(const StringType& component) const;
  FilePath Append(const FilePath& component) const;

  // The path as UTF-8 text (for logs and narrow interfaces; not for opening files).
  std::string AsUTF8Unsafe() const;

  // Exact comparison, except that drive letters compare without regard to case.
  bool operator==(const FilePath& that) const;

 private:
  StringType path_;
};

// Writes the path as UTF-8.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
