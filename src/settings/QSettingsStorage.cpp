#include "settings/QSettingsStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <QLockFile>
#include <QSettings>
#include <QVariant>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include <sys/stat.h>

#include "support/Paths.h"
#include "support/Text.h"

namespace lumivane {
namespace {

// Copies `file` to `file.corrupt`, or, when an earlier copy is there, to the first free
// `file.corrupt.N`: each copy may be the only record of lines a rewrite dropped.
std::error_code keepCorruptCopy(const std::string& file) {
  constexpr int maxCopies = 1000;
  std::error_code ec;
  for (int n = 0; n <= maxCopies; ++n) {
    const std::string copy = file + ".corrupt" + (n == 0 ? "" : "." + std::to_string(n));
    if (std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, ec)) return {};
    if (ec != std::errc::file_exists) return ec;
  }
  return std::make_error_code(std::errc::file_exists);
}

// How long a write waits for another program's hold on the settings file.
constexpr int lockWaitMs = 3000;

// Whether something other than a regular file stands at `path`: QSettings and QLockFile would
// wait for ever opening a named pipe, and read a device as if it were the file.
bool isNoFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The errno of making a file in `folder`, or 0 when one can be made.
int creationError(const std::string& folder) {
  std::string name = folder + "/.lumivane.XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(name.c_str());
  return 0;
}

void moveTimeOnAMillisecond(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  struct timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  times[1].tv_nsec += 1'000'000;
  if (times[1].tv_nsec >= 1'000'000'000) {
    times[1].tv_nsec -= 1'000'000'000;
    ++times[1].tv_sec;
  }
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::unique_ptr<QSettings> makeSettings() {
  // Qt takes a relative XDG_CONFIG_HOME as it stands (a file per working directory) and, with
  // no HOME, falls back to "/": the directory is the one the rest of the program uses.
  if (auto config = configHome())
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(*config));
  auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "vireline", "lumivane");
  settings->allKeys();  // QSettings parses lazily; parse now so that status() can tell
  return settings;
}

// Whether the file on disk holds a line for each of `keys` and ends where a line ends. QSettings
// reports a write cut short (a full disk, a file size limit) as success and renames the short
// file over the old one; its own reading of the file is cached per process, so it cannot tell.
bool holdsWholeLines(const std::string& file, const QStringList& keys) {
  if (keys.isEmpty()) return true;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() != '\n') return false;
  // The names that start a line, gathered once: a file of many keys is searched once, not
  // once per key.
  std::unordered_set<std::string_view> named;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    if (const auto equals = line.find('='); equals != std::string_view::npos) named.insert(line.substr(0, equals));
    start = end + 1;
  }
  for (const QString& key : keys) {
    const std::string name = key.toStdString();
    // Only plain keys of the main section are looked for: others are written escaped or under
    // a section of their own.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '_' || c == '-' || c == '.';
        }))
      continue;
    if (!named.contains(name)) return false;
  }
  return true;
}

// Whether QSettings takes some of `text` other than it stands, without calling it a format
// error: a quote left open or a backslash ending a line runs on into the lines below, and
// bytes that are not UTF-8 are dropped. A rewrite would store what it took, so such a file
// counts as partly corrupt. What QSettings writes itself is never taken for this: it escapes
// quotes and backslashes in pairs.
bool holdsLinesQSettingsMisreads(std::string_view text) {
  if (toValidUTF8(text) != text) return true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    // Only ';' starts a comment for QSettings: a '#' line is a key, and may run on as any other.
    if (first == std::string_view::npos || line[first] == ';' || line[first] == '[') continue;
    bool quoted = false;
    for (std::size_t i = first; i < line.size(); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == '\\' && ++i == line.size()) {
        return true;
      }
    }
    if (quoted) return true;
  }
  return false;
}

bool fileHoldsLinesQSettingsMisreads(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return holdsLinesQSettingsMisreads(text);
}

// Whether a rewrite of `file` by QSettings would drop or change some of what it holds.
bool isPartlyCorrupt(const std::string& file) {
  QSettings fresh(QString::fromStdString(file), QSettings::IniFormat);
  fresh.allKeys();
  return fresh.status() == QSettings::FormatError || fileHoldsLinesQSettingsMisreads(file);
}

std::string partlyCorruptMessage(const std::string& file) {
  return file + " could not be parsed completely; settings it holds that cannot be read use their defaults";
}

// The file a write replaces: behind a symbolic link (dotfile managers keep one in the file's
// place), the link's target, which is where QSettings writes.
std::string fileWrittenFor(const std::string& file) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(file, ec);
  return ec ? file : target.string();
}

}  // namespace

QSettingsStorage::FileIdentity QSettingsStorage::FileIdentity::of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

QSettingsStorage::QSettingsStorage() {
  // Looked at before QSettings opens the file, which would block on a named pipe.
  if (const auto config = configHome()) {
    path_ = *config + "/vireline/lumivane.conf";
    // Qt names files in UTF-8 only: any other name would reach it with U+FFFD for the bytes it
    // cannot take, which names another folder, where no later start would look.
    if (toValidUTF8(*config) != *config) {
      writable_ = false;
      reportOnce("the folder " + forTerminal(toValidUTF8(*config)) +
                 " is not named in UTF-8, which the settings library cannot open; using default settings, and "
                 "changes are not saved");
      return;
    }
    if (isNoFile(path_)) {
      writable_ = false;
      reportOnce(path_ + " is not a file; using default settings, and changes are not saved");
      return;
    }
  }
  settings_ = makeSettings();
  const std::string path = fileName();
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    writable_ = false;
    reportOnce(path + " is not a file; using default settings, and changes are not saved");
  } else if (exists && ::access(path.c_str(), R_OK) != 0) {
    writable_ = false;
    reportOnce("cannot read " + path + "; using default settings, and changes are not saved");
  } else if (settings_->status() == QSettings::FormatError || (exists && fileHoldsLinesQSettingsMisreads(path))) {
    keepCopyBeforeWrite_ = true;
    reportOnce(partlyCorruptMessage(path));
  }
  seenFile_ = FileIdentity::of(path);
}

QSettingsStorage::~QSettingsStorage() = default;

std::string QSettingsStorage::fileName() const { return settings_ ? settings_->fileName().toStdString() : path_; }

std::optional<SettingValue> QSettingsStorage::read(std::string_view key) const {
  if (!settings_) return std::nullopt;  // a file that cannot be used reads as the defaults
  QVariant value = settings_->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  if (!value.isValid()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return value.toString().toStdString();
    default:
      // A list, or another shape a hand-edited file produced, is none of our types and so
      // unreadable: handed on as a false flag, it reads as off, 0 and 0.0, and as the default
      // for the text settings, which take no flag.
      return false;
  }
}

bool QSettingsStorage::prepareForWrite() {
  if (!writable_ || !settings_) return false;
  if (isNoFile(fileName())) {
    reportOnce(fileName() + " is not a file; changes are not saved");
    return false;
  }
  // QSettings waits for its lock file without a limit; one that can be neither taken nor
  // cleared away (a directory, or a stale lock in a folder that became read-only) would hang
  // the program. It is taken here first, with a limit, and let go for QSettings to take.
  {
    // The folder is made here, as QSettings makes it on its first write, so that the lock can
    // be taken in it. When it cannot be made, that is the reason to give: no lock is held.
    const auto folder = std::filesystem::path(fileName()).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      reportOnce("cannot make the folder " + folder.string() + " (" + ec.message() + "); changes are not saved");
      return false;
    }
    const std::string lockFile = fileName() + ".lock";
    QLockFile lock(QString::fromStdString(lockFile));
    if (isNoFile(lockFile) || !lock.tryLock(lockWaitMs)) {
      // A lock another program holds is one reason; a folder nothing can be written in (read
      // only, a full disk) is another, and the one to name then.
      const int reason = lock.error() == QLockFile::LockFailedError ? 0 : creationError(folder.string());
      if (reason != 0)
        reportOnce("cannot write in the folder " + folder.string() + " (" + std::strerror(reason) +
                   "); changes are not saved");
      else
        reportOnce("cannot take the lock " + lockFile + "; changes are not saved");
      return false;
    }
  }
  if (const FileIdentity now = FileIdentity::of(fileName()); now != seenFile_) {
    // Rewritten or edited since: a sound rewrite (another lumivane, which kept its own copy of
    // a bad file) needs no copy, and a hand edit QSettings cannot take as it stands does, as at
    // a start on it. QSettings itself takes the new contents in when it writes, but only when
    // their size or their time to the millisecond differs from what it read: a rewrite of the
    // same size within one tick of the file system's clock would go unseen, and the copy held
    // here written back over it. A millisecond later makes the change plain to it.
    if (now.exists) moveTimeOnAMillisecond(fileName());
    seenFile_ = FileIdentity::of(fileName());
    keepCopyBeforeWrite_ = now.exists && isPartlyCorrupt(fileName());
    if (keepCopyBeforeWrite_) reportOnce(partlyCorruptMessage(fileName()));
  }
  if (keepCopyBeforeWrite_) {
    // QSettings rewrites the whole file and drops the lines it could not parse; keep them.
    std::error_code ec = keepCorruptCopy(fileName());
    if (ec) {
      writable_ = false;
      reportOnce("cannot keep a copy of " + fileName() + " (" + ec.message() + "); changes are not saved");
      return false;
    }
    keepCopyBeforeWrite_ = false;
  }
  return true;
}

void QSettingsStorage::write(std::string_view key, const SettingValue& value) {
  if (!prepareForWrite()) {
    writeFailed_ = true;
    return;
  }
  struct ToVariant {
    QVariant operator()(const std::string& s) const { return QString::fromStdString(s); }
    QVariant operator()(bool b) const { return b; }
    QVariant operator()(std::int64_t i) const { return static_cast<qlonglong>(i); }
    QVariant operator()(double d) const { return d; }
  };
  // QSettings reports the first error it met for good: after a start on a partly corrupt file
  // its status cannot tell whether a later write reached the file. A write replaces the file
  // (a new one renamed over it), so that tells instead.
  const bool statusStale = settings_->status() != QSettings::NoError;
  const std::string file = fileWrittenFor(fileName());
  const FileIdentity before = FileIdentity::of(file);
  // The file as it was, under a second name, until the new one is known to be whole. QSettings
  // writes a new file and renames it over the old one, so the link keeps the old contents.
  const std::string previous = file + ".previous";
  ::unlink(previous.c_str());
  const bool kept = before.exists && ::link(file.c_str(), previous.c_str()) == 0;
  settings_->setValue(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                      std::visit(ToVariant{}, value));
  settings_->sync();
  bool saved = settings_->status() != QSettings::AccessError;
  if (statusStale) {
    const FileIdentity after = FileIdentity::of(file);
    saved = after.exists && after != before;
  }
  saved = saved && holdsWholeLines(file, settings_->allKeys());
  if (!saved && kept && ::rename(previous.c_str(), file.c_str()) != 0) {
    reportOnce("cannot put back " + file + "; the settings as they were are in " + previous);
  } else if (kept) {
    // Also after putting the file back: when the write failed before replacing the file, both
    // names are links to it, and rename leaves them both.
    ::unlink(previous.c_str());
  }
  seenFile_ = FileIdentity::of(file);
  // The file is whole again: a fresh object reports on it from here on.
  if (saved && statusStale) settings_ = makeSettings();
  if (!saved) {
    writeFailed_ = true;
    reportOnce("cannot write " + fileName() + "; changes are not saved");
  }
}

void QSettingsStorage::reportOnce(const std::string& what) {
  // Each kind of trouble once: a parse warning must not hide a later failure to save.
  if (!reported_.insert(what).second) return;
  std::cerr << "lumivane: settings: " << what << '\n';
}

}  // namespace lumivane
