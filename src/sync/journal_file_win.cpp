/*
 * Keeps the journals with Qt's file classes, finding each file by its full path; the folder object
 * holds only that path, and fd_ is not used. create() prepares the first line in a temporary file,
 * renames it and lets append_to() open the result for the run. Durable writes take two steps:
 * flush() hands Qt's buffer to the system, then _commit() waits for the disk.
 */
#include "journal_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <io.h>

namespace hcs::sync {

QString journal_folder() {
    // This location holds no application name, so differently named programs of the user share the
    // folder.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/actualiza_hcs");
}

QStringList other_journal_folders() {
    return {};
}

// The folder is in the user's own profile, which other users cannot write to; no owner checks
// are made here.

struct JournalFile::Handle {
    QFile file;
    // Kept for removed(), which asks by name.
    QString path;
};

std::unique_ptr<JournalFolder> JournalFolder::open(const QString& path, QString& why) {
    if (!QDir().mkpath(path)) {
        why = QStringLiteral("no se pudo crear la carpeta");
        return nullptr;
    }
    return std::unique_ptr<JournalFolder>(new JournalFolder(QDir::cleanPath(path)));
}

JournalFolder::~JournalFolder() = default;

QStringList JournalFolder::names(const QString& suffix) const {
    QStringList out;
    // The suffix becomes part of a wildcard pattern, matched without regard to case, so it must
    // hold no wildcard characters itself.
    for (const QString& name :
         QDir(path_).entryList({QStringLiteral("*") + suffix}, QDir::Files | QDir::Hidden))
        out << name;
    out.sort();
    return out;
}

QDateTime JournalFolder::modified(const QString& name) const {
    return QFileInfo(file_path(name)).lastModified();
}

std::optional<QByteArray> JournalFolder::read(const QString& name, QString& why) const {
    why.clear();
    QFile f(file_path(name));
    if (!f.exists())
        return std::nullopt;
    if (!f.open(QIODevice::ReadOnly)) {
        why = f.errorString();
        return std::nullopt;
    }
    return f.readAll();
}

QString JournalFolder::remove(const QString& name) const {
    QFile f(file_path(name));
    return f.remove() ? QString() : f.errorString();
}

QString JournalFolder::rename(const QString& from, const QString& to) const {
    // Fails when the target exists; it is not replaced.
    QFile f(file_path(from));
    return f.rename(file_path(to)) ? QString() : f.errorString();
}

std::unique_ptr<JournalFile> JournalFile::create(const JournalFolder& folder, const QString& name,
                                                 const QByteArray& first, QString& why) {
    const QString temp = folder.file_path(name + QStringLiteral(".tmp"));
    QFile::remove(temp);
    {
        QFile t(temp);
        if (!t.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            why = t.errorString();
            return nullptr;
        }
        // The order matters: _commit() only covers bytes that flush() has already handed over.
        if (t.write(first) != first.size() || !t.flush() || _commit(t.handle()) != 0) {
            why = t.errorString();
            // Windows does not delete a file that is held open this way, so it is closed first. On
            // success the end of the block closes it before the rename.
            t.close();
            QFile::remove(temp);
            return nullptr;
        }
    }
    if (QFile::exists(folder.file_path(name)) || !QFile::rename(temp, folder.file_path(name))) {
        why = QStringLiteral("no se pudo renombrar a %1").arg(name);
        QFile::remove(temp);
        return nullptr;
    }
    // Keeps exactly the first line, so writing goes on right after it.
    return append_to(folder, name, first.size(), why);
}

std::unique_ptr<JournalFile> JournalFile::append_to(const JournalFolder& folder,
                                                    const QString& name, qint64 keep,
                                                    QString& why) {
    std::unique_ptr<JournalFile> f(new JournalFile);
    f->h_ = std::make_unique<Handle>();
    f->h_->path = folder.file_path(name);
    f->h_->file.setFileName(f->h_->path);
    // ReadWrite, because WriteOnly alone would empty the file on opening and lose the bytes to
    // keep.
    if (!f->h_->file.open(QIODevice::ReadWrite) || !f->h_->file.resize(keep) ||
        !f->h_->file.seek(keep)) {
        why = f->h_->file.errorString();
        return nullptr;
    }
    return f;
}

JournalFile::~JournalFile() = default;

QString JournalFile::write(const QByteArray& bytes, bool durable) {
    QFile& f = h_->file;
    // Flushed even without `durable`, since bytes left in Qt's buffer would be lost if the process
    // were killed.
    if (f.write(bytes) != bytes.size() || !f.flush() || (durable && _commit(f.handle()) != 0))
        return f.errorString();
    return {};
}

bool JournalFile::removed() const {
    // Goes by the path at opening, so a journal renamed since then counts as removed.
    return !QFile::exists(h_->path);
}

} // namespace hcs::sync
