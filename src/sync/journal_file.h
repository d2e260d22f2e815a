#pragma once

// The files of the run journals (sync/journal.h), as the system keeps them: one folder of the
// user's own, files written so that what the journal says is on disk before the run acts on
// it. Platform code: journal_file_unix.cpp, journal_file_win.cpp.
//
// Each function that fails returns the cause as text (the system's own words, e.g. "No space
// left on device"); "" when it did what it says.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace hcs::sync {

// The folder of the journals (RunJournal::folder()).
QString journal_folder();
// The folders a run of this user keeps its journals in when started otherwise: on POSIX
// systems the shell's default and the systemd unit's (StateDirectory, /var/lib/actualiza_hcs);
// none on Windows.
QStringList other_journal_folders();

// The folder of the journals, opened once per run.
class JournalFolder {
public:
    // Opens the folder `path`, making it (and its parents) when missing. On POSIX systems the
    // folder is opened without following a link, must belong to the user running the program
    // and be writable by nobody else (it is made 0700; one readable by others is made 0700):
    // a folder that another user made, replaced or may fill is refused. nullptr, with `why`,
    // otherwise.
    static std::unique_ptr<JournalFolder> open(const QString& path, QString& why);
    ~JournalFolder();
    JournalFolder(const JournalFolder&) = delete;
    JournalFolder& operator=(const JournalFolder&) = delete;

    const QString& path() const noexcept { return path_; }
    QString file_path(const QString& name) const { return path_ + u'/' + name; }

    // The names of the folder's regular files that end with `suffix`.
    QStringList names(const QString& suffix) const;
    // The last modification of file `name`; invalid when it cannot be read.
    QDateTime modified(const QString& name) const;

    // The whole of file `name`: nullopt when there is none. Refused (`why`) when it is no
    // regular file (a link included), belongs to another user or may be written by others.
    std::optional<QByteArray> read(const QString& name, QString& why) const;

    QString remove(const QString& name) const;
    // Renames `from` to `to` inside the folder and flushes the folder's entry to disk.
    QString rename(const QString& from, const QString& to) const;

private:
    explicit JournalFolder(QString path) : path_(std::move(path)) {}
    friend class JournalFile;
    QString path_;
    int fd_ = -1; // POSIX: the open folder, from which every file is opened
};

// One journal file, open for appending.
class JournalFile {
public:
    // Makes file `name` holding `first` (a whole line) and nothing else, so that no journal
    // ever exists without its first line: written to a temporary file of the folder, flushed
    // to disk, renamed into place (refused when `name` exists by then), the folder flushed.
    static std::unique_ptr<JournalFile> create(const JournalFolder& folder, const QString& name,
                                               const QByteArray& first, QString& why);
    // Opens the existing file `name` for appending after its first `keep` bytes (what follows
    // is cut off), with the checks of JournalFolder::read.
    static std::unique_ptr<JournalFile> append_to(const JournalFolder& folder, const QString& name,
                                                  qint64 keep, QString& why);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Appends `bytes`; with `durable`, waits until they are on disk (which keeps them when the
    // machine stops), otherwise hands them to the system (which keeps them when the process is
    // killed).
    QString write(const QByteArray& bytes, bool durable);
    // Whether the file was removed (or its folder) since it was opened: nothing written to it
    // can be read again.
    bool removed() const;

private:
    JournalFile() = default;
    struct Handle;
    std::unique_ptr<Handle> h_;
};

} // namespace hcs::sync
