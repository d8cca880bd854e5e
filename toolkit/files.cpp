// Small files: reading, counters, locks and atomic replacement, name=value
// files.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "hcgi.h"
#include "internal.h"

#ifndef sigev_notify_thread_id  // (named in the C library's headers only lately)
#define sigev_notify_thread_id _sigev_un._tid
#endif

using namespace hcgi_internal;

namespace {

constexpr int kMaxRetries = hMaxRetries;

// Reads the rest of `fd` into `data`.  Where the size is known (a regular
// file), the read stops when that much has come, without the extra call that
// only finds the end; a file that grew meanwhile is read to its end.  false
// on a read error, with errno set.
bool read_fd(int fd, std::string& data) {
    struct stat st {};
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    data.clear();
    if (expected) data.resize(expected);
    std::size_t done = 0;
    int interrupted = 0;
    for (;;) {
        if (done == data.size()) {
            if (expected && done == expected) break;  // the whole known size
            data.resize(done + 8192);
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR && ++interrupted < kMaxRetries) continue;
        if (n < 0) return false;
        interrupted = 0;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (expected && done > expected) expected = 0;  // it grew: read to the end
    }
    data.resize(done);
    return true;
}

// Writes all of `bytes` at `offset` (or at the file position when negative),
// as hWriteAll writes.
bool write_all(int fd, std::string_view bytes, off_t offset = -1) {
    std::size_t done = 0;
    int interrupted = 0;
    while (done < bytes.size()) {
        ssize_t n = offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                               : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                          offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR && ++interrupted < kMaxRetries) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        interrupted = 0;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; false when close reports an error (a write-back failure).
    bool close() {
        int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }
};

// The names of a relative path: the first, the folders between, the last
// ("" when the path ends in '/': the folder itself).  Empty names and "."
// between slashes are dropped.
struct PathNames {
    std::string_view first, last;
    std::vector<std::string_view> between;
};
PathNames path_names(std::string_view path) {
    PathNames names;
    std::vector<std::string_view> all;
    std::size_t at = 0;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        const std::string_view name = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (slash == std::string_view::npos) {
            names.last = name;
            break;
        }
        if (!name.empty() && name != ".") all.push_back(name);
        at = slash + 1;
    }
    if (!all.empty()) {
        names.first = all.front();
        names.between.assign(all.begin() + 1, all.end());
    }
    return names;
}

// After an openat of `name` in `dir` with O_NOFOLLOW failed: ELOOP when the
// name is a symbolic link (O_DIRECTORY reports a link as ENOTDIR).
void tell_link(int dir, std::string_view name) {
    const int error = errno;
    struct stat st {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    else
        errno = error;
}

// The folder before the last name of a relative path with more than one
// name, opened O_PATH (which needs no read permission) or as `flags` say
// when the folder is the path itself; `last` gets the last name.
int open_folders(const PathNames& names, int flags) {
    std::string name(names.first);
    Fd dir(::openat(AT_FDCWD, name.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    for (std::string_view next : names.between) {
        name.assign(next);
        Fd below(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.fd < 0) {
            tell_link(dir.fd, next);
            return -1;
        }
        std::swap(dir.fd, below.fd);
    }
    const int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

bool relative(const std::string& path) { return !path.empty() && path[0] != '/'; }

// The folder opened last (data/<db>, where every article of a list page
// lies), kept for the next open in it: taken again only while the path still
// names that very folder, asked with one lstat (a folder replaced, removed or
// made a link meanwhile is opened afresh), so that a file costs two stats
// and its open instead of opening and closing each folder on its way.
struct KeptFolder {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    ~KeptFolder() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder `path` (the names but the last of a path), O_PATH, borrowed
// from the kept one: not to be closed.  -1 with errno set.
int folder_of(const std::string& path, const PathNames& names) {
    thread_local KeptFolder kept;
    struct stat st {};
    // (a removed folder's number may be given to a new one: the kept one
    // must still be there, with links)
    struct stat own {};
    if (kept.fd >= 0 && kept.path == path && ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_dev == kept.dev && st.st_ino == kept.ino && ::fstat(kept.fd, &own) == 0 &&
        own.st_nlink > 0)
        return kept.fd;
    const int fd = open_folders(names, O_PATH);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (kept.fd >= 0) ::close(kept.fd);
    kept.path = path;
    kept.fd = fd;
    kept.dev = st.st_dev;
    kept.ino = st.st_ino;
    return fd;
}

}  // namespace

int hOpen(const std::string& path, int flags, int mode) {
    flags |= O_CLOEXEC;
    if (!relative(path)) return ::open(path.c_str(), flags, mode);
    PathNames names = path_names(path);
    // A single name is the installation's own (its data/ folder).
    if (names.first.empty()) return ::openat(AT_FDCWD, path.c_str(), flags, mode);
    if (names.last.empty()) {
        // "data/<db>/": the last folder itself.
        if (names.between.empty()) return ::openat(AT_FDCWD, std::string(names.first).c_str(), flags, mode);
        names.last = names.between.back();
        names.between.pop_back();
    }
    // (the folder's path: the path up to the slash before its last name)
    std::string folder_path(path.data(), static_cast<std::size_t>(names.last.data() - path.data()));
    while (folder_path.size() > 1 && folder_path.back() == '/') folder_path.pop_back();
    const int dir = folder_of(folder_path, names);
    if (dir < 0) return -1;
    const std::string last(names.last);
    const int fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) tell_link(dir, last);
    return fd;
}

int hOpenFolderOf(const std::string& path, std::string& name) {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // (a folder of one name, data/, is the installation's own)
    return hOpen(folder, O_RDONLY | O_DIRECTORY);
}

namespace {

// `path`'s folder and last name, for the calls that take both.
struct InFolder {
    std::string name;  // (made before `dir`, which fills it)
    Fd dir;
    explicit InFolder(const std::string& path) : dir(hOpenFolderOf(path, name)) {}
};

}  // namespace

int hUnlink(const std::string& path) {
    InFolder at(path);
    return at.dir.fd < 0 ? -1 : ::unlinkat(at.dir.fd, at.name.c_str(), 0);
}

int hRename(const std::string& from, const std::string& to) {
    InFolder a(from), b(to);
    if (a.dir.fd < 0 || b.dir.fd < 0) return -1;
    return ::renameat(a.dir.fd, a.name.c_str(), b.dir.fd, b.name.c_str());
}

int hMakeFolder(const std::string& path, int mode) {
    InFolder at(path);
    return at.dir.fd < 0 ? -1 : ::mkdirat(at.dir.fd, at.name.c_str(), static_cast<mode_t>(mode));
}

int hStat(const std::string& path, struct stat& st) {
    InFolder at(path);
    return at.dir.fd < 0 ? -1 : ::fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

int hCheckFile(const std::string& path) {
    // Whether the program may read it, asked without opening it (a third of
    // the cost, and a FIFO in its place cannot hold the request).
    InFolder at(path);
    struct stat st {};
    return at.dir.fd >= 0 && ::fstatat(at.dir.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   !S_ISLNK(st.st_mode) && ::faccessat(at.dir.fd, at.name.c_str(), R_OK, AT_EACCESS) == 0
               ? 1
               : 0;
}

namespace {

std::string parent_dir(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The leading integer of a counter's text as a "%d" conversion reads it
// (blanks, an optional sign, digits; negative numbers too), or none when the
// text does not start with a number.
std::optional<int> parse_counter(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    std::size_t digits = i;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return std::nullopt;
    return static_cast<int>(hAtoi(text.substr(i)));
}

// Writes `number` as "%d\n" over the start of the open counter file whose
// text is `old`, cutting off what is left of a longer old text only after
// the new one is written: a count that grows never shortens the file, and a
// write that stops halfway leaves a leading number.
bool rewrite_counter(int fd, const std::string& old, int number) {
    const std::string text = std::to_string(number) + "\n";
    if (!write_all(fd, text, 0)) return false;
    if (text.size() < old.size() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return false;
    return true;
}

}  // namespace

bool hWriteAll(int fd, std::string_view bytes) { return write_all(fd, bytes); }

// ===========================================================================
// Files kept in a long-lived process

namespace {

// A file as it was read, with what identifies that version of it.
struct KeptFile {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
    std::shared_ptr<const std::string> data;
    bool used;  // read since the last sweep
};

bool keeping = false;
// The files a FastCGI process keeps, by path: the one process-wide list of
// the driver's (a CGI run keeps none).  Bounded: every kKeptSweep new files
// the ones not read since the sweep before go (a deleted article is never
// asked for again), and past its limits it starts afresh.
std::unordered_map<std::string, KeptFile> kept_files;
std::size_t kept_bytes = 0, kept_since_sweep = 0;
constexpr std::size_t kKeptMaxFiles = 2048, kKeptMaxBytes = 4 * 1024 * 1024, kKeptMaxFile = 64 * 1024,
                      kKeptSweep = 128;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_version(const KeptFile& k, const struct stat& st) {
    return k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size && same_time(k.mtime, st.st_mtim) &&
           same_time(k.ctime, st.st_ctim);
}

// Whether a version of a file read now may be kept: its last change (ctime,
// which every write, rename, chmod or utime moves to the clock's time) lies
// two seconds back.  A later change then cannot carry the same times: a
// write within the file system's clock tick of the read, of the same size,
// would (the check of a file changed that recently is the read itself).
bool settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec& last = st.st_ctim.tv_sec > st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim;
    return now.tv_sec - last.tv_sec > 2;
}

void forget(const std::string& path) {
    auto it = kept_files.find(path);
    if (it == kept_files.end()) return;
    kept_bytes -= it->second.data->size();
    kept_files.erase(it);
}

// The kept bytes of `path` when the file is still the version read; the
// check is one lstat of the whole path.  A match is the very file once
// opened through hOpen (no link followed), unchanged: a folder replaced by a
// link leads to another file, and a link in the file's place is no file.
std::shared_ptr<const std::string> kept_version(const std::string& path) {
    auto it = kept_files.find(path);
    if (it == kept_files.end()) return nullptr;
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_version(it->second, st)) {
        it->second.used = true;
        return it->second.data;
    }
    forget(path);
    return nullptr;
}

// Whether the file system of the open file `fd` is a local one.  A network
// file system's client may answer lstat from attributes it cached for a
// while, so a change made on another host would go unseen: nothing there is
// kept.  Asked once per device.
bool local_file_system(int fd, dev_t dev) {
    static std::unordered_map<dev_t, bool> known;
    auto it = known.find(dev);
    if (it != known.end()) return it->second;
    struct statfs fs {};
    bool local = false;
    if (::fstatfs(fd, &fs) == 0) {
        switch (static_cast<unsigned long>(fs.f_type)) {
            case 0x6969:      // NFS
            case 0xFF534D42:  // CIFS
            case 0xFE534D42:  // SMB2
            case 0x517B:      // SMB
            case 0x00C36400:  // CephFS
            case 0x01161970:  // GFS2
            case 0x7461636F:  // OCFS2
            case 0x65735546:  // FUSE (sshfs and the like)
            case 0x47504653:  // GPFS
            case 0x0BD00BD0:  // Lustre
            case 0x564C:      // NCP
            case 0x6B414653:  // AFS
            case 0x5346414F:  // OpenAFS
            case 0x73757245:  // Coda
            case 0x19830326:  // FhGFS / BeeGFS
                local = false;
                break;
            default:
                local = true;
        }
    }
    known.emplace(dev, local);
    return local;
}

// Keeps `text`, read from the open file `fd` at `path` whose fstat gave
// `st`, when it may be kept.
void keep(const std::string& path, int fd, const struct stat& st, const std::shared_ptr<const std::string>& text) {
    forget(path);
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != text->size() ||
        text->size() > kKeptMaxFile || !settled(st) || !local_file_system(fd, st.st_dev))
        return;
    if (++kept_since_sweep >= kKeptSweep) {
        kept_since_sweep = 0;
        for (auto it = kept_files.begin(); it != kept_files.end();) {
            if (it->second.used) {
                it->second.used = false;
                ++it;
            } else {
                kept_bytes -= it->second.data->size();
                it = kept_files.erase(it);
            }
        }
    }
    if (kept_files.size() >= kKeptMaxFiles || kept_bytes + text->size() > kKeptMaxBytes) {
        kept_files.clear();
        kept_bytes = 0;
    }
    kept_files[path] = KeptFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, text, true};
    kept_bytes += text->size();
}

// Reads `path` as hReadFile does and keeps it when it may.
std::shared_ptr<const std::string> read_and_keep(const std::string& path, int* error) {
    Fd fd(hOpen(path, O_RDONLY));
    struct stat st {};
    std::string data;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !read_fd(fd.fd, data)) {
        if (error) *error = errno;
        return nullptr;
    }
    auto text = std::make_shared<const std::string>(std::move(data));
    keep(path, fd.fd, st, text);
    return text;
}

}  // namespace

void hKeepFiles(bool keep) {
    keeping = keep;
    kept_files.clear();
    kept_bytes = 0;
}

std::size_t hKeptFileCount() { return kept_files.size(); }

std::optional<std::string> hReadFile(const std::string& path, int* error) {
    if (error) *error = 0;
    if (keeping) {
        std::shared_ptr<const std::string> text = kept_version(path);
        if (!text) text = read_and_keep(path, error);
        if (!text) return std::nullopt;
        return *text;
    }
    Fd fd(hOpen(path, O_RDONLY));
    std::string data;
    // Part of a file is not the file: a counter or a configuration read
    // halfway must not pass for a whole one.
    if (fd.fd < 0 || !read_fd(fd.fd, data)) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return data;
}

bool hFileMissing(int error) { return error == ENOENT || error == ENOTDIR; }

int hReadCounter(const std::string& path) {
    int error = 0;
    std::optional<std::string> text = hReadFile(path, &error);
    if (!text) return hFileMissing(error) ? 0 : -1;
    return parse_counter(*text).value_or(-1);
}

int hSaveCounter(const std::string& path, int number, int flags) {
    if (!(flags & hInPlace))
        return hWriteFileAtomic(path, std::to_string(number) + "\n", 0644, flags);
    Fd fd(hOpen(path, O_RDWR));
    // A counter that is not there yet appears whole, by the atomic replace:
    // created empty and then written, a reader without the lock (every page
    // reads lastnum.conf) or a crash in between would find no number in it.
    if (fd.fd < 0 && errno == ENOENT)
        return hWriteFileAtomic(path, std::to_string(number) + "\n", 0644, flags & ~hInPlace);
    if (fd.fd < 0) return 0;
    std::string old;
    if (!read_fd(fd.fd, old) || !rewrite_counter(fd.fd, old, number)) return 0;
    if (!(flags & hNoSync) && ::fdatasync(fd.fd) != 0) return 0;
    return fd.close() ? 1 : 0;
}

int hUpdateCounter(const std::string& path) {
    // A counter that can be neither opened for writing nor made counts 0.
    Fd fd(hOpen(path, O_RDWR | O_CREAT, 0644));
    if (fd.fd < 0) return 0;
    // Serialised with the counter's own lock, so that no count is lost and no
    // view waits for a change of the board; without the lock nothing is
    // written, and the page shows the count as it stands.
    hLock lock = hLockCounter(parent_dir(path));
    std::string old;
    if (!lock.held()) {
        const int error = errno;
        std::fprintf(stderr, "InklyGuestbook: %s not advanced: the lock of %s cannot be taken: %s\n",
                     path.c_str(), parent_dir(path).c_str(), std::strerror(error));
        return read_fd(fd.fd, old) ? parse_counter(old).value_or(0) : 0;
    }
    // A count that exists but cannot be read is left alone, not restarted.
    if (!read_fd(fd.fd, old)) return 0;
    // A counter holding no number is started afresh: it holds nothing worth
    // an error page.
    int count = parse_counter(old).value_or(0);
    if (count == std::numeric_limits<int>::max()) return count;  // as far as it goes
    ++count;
    // Rewritten in place, not replaced: a count is not worth a disk flush or
    // a rename on every page, and a power failure costs a few counts at most.
    return rewrite_counter(fd.fd, old, count) ? count : 0;
}

hLock::~hLock() {
    if (fd >= 0) ::close(fd);  // closing the only descriptor releases the lock
    if (dir_fd >= 0) ::close(dir_fd);
}

namespace {

// The bytes of a directory's lock file: one for every change of the
// directory's files, one for the access counter alone.
constexpr off_t kChangeByte = 0;
constexpr off_t kCounterByte = 1;

// Set by the signal of a lock's deadline.
volatile sig_atomic_t lock_deadline_passed = 0;
void on_lock_deadline(int) { lock_deadline_passed = 1; }

// The signal that ends a lock's wait: sent to the waiting thread alone.
int deadline_signal() { return SIGRTMAX; }

// Opens the lock file `path` read-write (a shared file system takes an
// exclusive lock on its server only for a file open for writing), making it
// with `mode` when missing; a link in its place is refused.  A file made by
// root is given its directory's owner, so that the web server can open it.
int open_lock_file(const std::string& path, int mode) {
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        int fd = hOpen(path, O_RDWR);
        if (fd >= 0 || errno != ENOENT) {
            if (fd < 0 && errno == EINTR) continue;
            return fd;
        }
        fd = hOpen(path, O_RDWR | O_CREAT | O_EXCL, mode);
        if (fd < 0 && (errno == EEXIST || errno == EINTR)) continue;  // made meanwhile: open that one
        if (fd < 0) return -1;
        struct stat dir {};
        bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
        if (ok && ::geteuid() == 0 && hStat(parent_dir(path), dir) == 0 && dir.st_uid != 0)
            ok = ::fchown(fd, dir.st_uid, dir.st_gid) == 0;
        if (!ok) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EINTR;
    return -1;
}

// Takes the exclusive lock of byte `byte` of the open file `fd`, waiting at
// most `seconds`.  Free, it is taken in one call; held by another, the wait
// is a blocking call that a timer's signal interrupts at the deadline (and
// every 50 ms after it, should it come just before the call).  An
// interruption by anything else is retried a few times, never without end.
bool take_lock(int fd, off_t byte, long seconds) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    int interrupted = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
        if (errno == EAGAIN || errno == EACCES) break;  // held by another: wait for it
        if (errno != EINTR || ++interrupted >= kMaxRetries) return false;
    }

    const int signal = deadline_signal();
    struct sigaction on_deadline {}, previous {};
    on_deadline.sa_handler = on_lock_deadline;  // no SA_RESTART: the wait is to end
    sigemptyset(&on_deadline.sa_mask);
    sigset_t only, saved_mask;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event.sigev_notify_thread_id = static_cast<pid_t>(::gettid());
    timer_t timer {};
    lock_deadline_passed = 0;
    if (::sigaction(signal, &on_deadline, &previous) != 0) return false;
    ::pthread_sigmask(SIG_UNBLOCK, &only, &saved_mask);
    bool held = false;
    int error = 0;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        error = errno;
    } else {
        itimerspec when {};
        when.it_value.tv_sec = seconds;
        when.it_interval.tv_nsec = 50 * 1000 * 1000;
        if (::timer_settime(timer, 0, &when, nullptr) != 0) {
            error = errno;
        } else {
            for (;;) {
                if (::fcntl(fd, F_OFD_SETLKW, &range) == 0) {
                    held = true;
                    break;
                }
                error = errno;
                if (error != EINTR) break;
                if (lock_deadline_passed) {
                    error = ETIMEDOUT;
                    break;
                }
                if (++interrupted >= kMaxRetries) break;
            }
        }
        ::timer_delete(timer);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ::sigaction(signal, &previous, nullptr);
    errno = error;
    return held;
}

// The lock of byte `byte` of the lock file `path`; with `dir`, that directory
// is opened first (and is then flushed through the lock), so that a change
// is refused before it starts where it could not be flushed.
hLock lock_file(const std::string& path, int mode, off_t byte, const char* dir = nullptr) {
    Fd dir_fd(dir ? hOpen(dir, O_RDONLY | O_DIRECTORY) : -1);
    if (dir && dir_fd.fd < 0) return hLock();
    Fd fd(open_lock_file(path, mode));
    // (failing: a file system without working locks, NFS without its lock service)
    if (fd.fd < 0 || !take_lock(fd.fd, byte, hSettings().lock_wait)) return hLock();
    hLock lock(fd.fd, dir_fd.fd);
    fd.fd = dir_fd.fd = -1;
    return lock;
}

}  // namespace

hLock hLockPath(const std::string& dir) { return lock_file(dir + "/.lock", 0644, kChangeByte, dir.c_str()); }

hLock hLockCounter(const std::string& dir) { return lock_file(dir + "/.lock", 0644, kCounterByte); }

hLock hLockFile(const std::string& path, int mode) { return lock_file(path, mode, kChangeByte); }

int hSyncLocked(const hLock& lock) { return lock.held() && lock.dir_fd >= 0 && ::fsync(lock.dir_fd) == 0 ? 1 : 0; }

int hSyncDir(const std::string& dir) {
    Fd fd(hOpen(dir, O_RDONLY | O_DIRECTORY));
    return fd.fd >= 0 && ::fsync(fd.fd) == 0 ? 1 : 0;
}

int hWriteFileFresh(const std::string& path, std::string_view content, int mode) {
    // Made here or not at all: a name that exists is never written over.
    Fd fd(hOpen(path, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (fd.fd < 0) return 0;
    bool ok = ::fchmod(fd.fd, static_cast<mode_t>(mode)) == 0 && write_all(fd.fd, content) &&
              ::fdatasync(fd.fd) == 0;
    if (!fd.close()) ok = false;
    if (!ok) hUnlink(path);
    return ok ? 1 : 0;
}

namespace {

// A new file in `dir` named `name` with its trailing "XXXXXX" made unique
// (letters and digits, as mkostemp makes them); the descriptor, or -1.
int unique_file(int dir, std::string& name, int mode) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::size_t at = name.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (::getentropy(random.data(), random.size()) != 0) return -1;
        for (std::size_t i = 0; i < random.size(); ++i) name[at + i] = kLetters[random[i] % kLetters.size()];
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The new content of `path` in a file of its own, flushed: unnamed (O_TMPFILE,
// made in the directory `dir`) where the file system has such files, so that
// a run ended at any point leaves nothing behind; else under
// `fallback_name` in `dir`, its "XXXXXX" made unique when `unique`.  The
// descriptor, or -1.
int write_temp(int dir, std::string_view content, int mode, int flags, const std::string& fallback_name,
               bool unique, std::string& named) {
    named.clear();
    // (an unnamed file gets its name through /proc, which a chroot may lack)
    int fd = ::access("/proc/self/fd", X_OK) == 0
                 ? ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                 : -1;
    if (fd < 0) {
        named = fallback_name;
        fd = unique ? unique_file(dir, named, mode)
                    : ::openat(dir, named.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            named.clear();
            return -1;
        }
    }
    // The data must be on disk before a name points at it, or a crash could
    // leave an empty file under the old name.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, content) &&
              ((flags & hNoSync) || ::fdatasync(fd) == 0);
    if (!ok) {
        ::close(fd);
        if (!named.empty()) ::unlinkat(dir, named.c_str(), 0);
        named.clear();
        return -1;
    }
    return fd;
}

// The name a replacement of `path` goes through for its rename.
std::string step_name(const std::string& path) { return path + ".new"; }

// Gives the unnamed file `fd` the name `name` in `dir`.
bool link_unnamed(int fd, int dir, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

int hWriteFileAtomic(const std::string& path, std::string_view content, int mode, int flags) {
    const bool replace = !(flags & hKeepExisting);
    // Opened first: once the new name is in place, only the flush that makes
    // it last is left to fail.
    // Every name is made in the folder opened here: none of them follows a
    // link, however the folder changes meanwhile.
    std::string name;
    Fd dir(hOpenFolderOf(path, name));
    if (dir.fd < 0) return 0;
    const char* const file = name.c_str();
    // A replacement goes through the name "<file>.new", which the lock the
    // caller holds makes its own; a file kept when it exists may be made by
    // two runs at once and goes straight to its name.
    const std::string step = replace ? step_name(name) : name + ".XXXXXX";
    std::string named;
    Fd fd(write_temp(dir.fd, content, mode, flags, step, !replace, named));
    if (fd.fd < 0) return 0;
    bool ok = true;
    if (named.empty()) {
        if (replace) ::unlinkat(dir.fd, step.c_str(), 0);  // one a run ended before its rename left
        ok = link_unnamed(fd.fd, dir.fd, replace ? step : name);
        if (ok && replace && ::renameat(dir.fd, step.c_str(), dir.fd, file) != 0) {
            ::unlinkat(dir.fd, step.c_str(), 0);
            ok = false;
        }
        // (after a flush of its data, closing the file reports nothing more)
        if (!fd.close() && (flags & hNoSync)) ok = false;
    } else {
        if (!fd.close()) ok = false;
        if (ok && replace && ::renameat(dir.fd, named.c_str(), dir.fd, file) != 0) ok = false;
        if (ok && !replace && ::linkat(dir.fd, named.c_str(), dir.fd, file, 0) != 0) ok = false;
        if (!ok || !replace) ::unlinkat(dir.fd, named.c_str(), 0);
    }
    // The new name must last as well before the change is reported done.
    if (ok && !(flags & hNoSync) && ::fsync(dir.fd) != 0) ok = false;
    return ok ? 1 : 0;
}

int hRemoveLeftStep(const std::string& path) { return hUnlink(step_name(path)) == 0 ? 1 : 0; }

// ===========================================================================
// Name=value files

namespace {

// Trimmed as hRemoveSpace trims: leading blanks and tabs, trailing blanks,
// tabs, carriage returns and line feeds.
std::string_view trimmed(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
        --end;
    return text.substr(start, end - start);
}

}  // namespace

bool hfNext(std::string_view& text, std::string_view& name, std::string_view& value) {
    if (text.empty()) return false;
    // A chunk ends after a line feed or after hfChunk bytes; a NUL ends its
    // text (as it would end a C string), and its name ends at the first '='.
    // Each chunk is cut out where it stands and split once, so a file of any
    // number of lines costs time in proportion to its size.
    const char* const start = text.data();
    const std::size_t limit = std::min(text.size(), hfChunk);
    const auto until = [start](char c, std::size_t within) {
        const void* at = std::memchr(start, c, within);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - start) : std::string_view::npos;
    };
    const std::size_t line_feed = until('\n', limit);
    const std::size_t len = line_feed == std::string_view::npos ? limit : line_feed + 1;
    const std::size_t end = std::min(len, until('\0', len));
    const std::size_t eq = until('=', end);
    const std::string_view chunk = text.substr(0, end);
    text.remove_prefix(len);
    name = trimmed(chunk.substr(0, eq));
    value = eq == std::string_view::npos ? std::string_view() : trimmed(chunk.substr(eq + 1));
    return true;
}

void hfEach(std::string_view text, const std::function<void(std::string_view, std::string_view)>& pair) {
    std::string_view name, value;
    while (hfNext(text, name, value)) pair(name, value);
}

int hfRead(const std::string& path, const std::function<void(std::string_view, std::string_view)>& pair,
           int* error) {
    if (error) *error = 0;
    if (keeping) {
        if (std::shared_ptr<const std::string> text = kept_version(path)) {
            hfEach(*text, pair);
            return 1;
        }
    }
    Fd fd(hOpen(path, O_RDONLY));
    if (fd.fd < 0) {
        if (error) *error = errno;
        return 0;
    }
    // Read in pieces into one buffer: the memory is that of a piece, however
    // large the file.  A chunk is passed on once it is whole (its line feed
    // has come, or hfChunk bytes of it, or the file has ended); the part of
    // one that is not moves to the front for the next piece.  Where the size
    // is known (a regular file) the buffer is no larger than the file, and
    // the file has ended once that much has come, without a read that only
    // finds the end.
    constexpr std::size_t kPiece = 64 * 1024;
    struct stat st {};
    std::size_t known = 0;
    if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        known = static_cast<std::size_t>(st.st_size);
    // A file small enough to keep is read whole, kept, and passed on from
    // there.
    if (keeping && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kKeptMaxFile) {
        std::string data;
        if (!read_fd(fd.fd, data)) {
            if (error) *error = errno;
            return 0;
        }
        auto text = std::make_shared<const std::string>(std::move(data));
        keep(path, fd.fd, st, text);
        hfEach(*text, pair);
        return 1;
    }
    const std::size_t size = (known ? std::min(known, kPiece) : kPiece) + hfChunk;
    // Not cleared: only the bytes read are ever looked at.  A small file
    // (an ordinary article) is read into room on the stack.
    std::array<char, 4096> small;
    std::unique_ptr<char[]> large;
    if (size > small.size()) large = std::make_unique_for_overwrite<char[]>(size);
    char* const buffer = large ? large.get() : small.data();
    std::size_t held = 0, total = 0;
    int interrupted = 0;
    for (bool end = false; !end;) {
        ssize_t n = ::read(fd.fd, buffer + held, size - held);
        if (n < 0 && errno == EINTR && ++interrupted < kMaxRetries) continue;
        if (n < 0) {
            if (error) *error = errno;
            return 0;
        }
        interrupted = 0;
        held += static_cast<std::size_t>(n);
        total += static_cast<std::size_t>(n);
        end = n == 0 || (known && total == known);
        std::string_view rest(buffer, held), name, value;
        while (!rest.empty() &&
               (end || rest.size() >= hfChunk || std::memchr(rest.data(), '\n', rest.size()) != nullptr) &&
               hfNext(rest, name, value))
            pair(name, value);
        std::memmove(buffer, rest.data(), rest.size());
        held = rest.size();
    }
    return 1;
}

PairList hfParse(const std::string& path, int* error) {
    PairList list;
    int read_error = 0;
    std::optional<std::string> data = hReadFile(path, &read_error);
    if (error) *error = hFileMissing(read_error) ? 0 : read_error;
    if (!data) return list;
    hfEach(*data, [&list](std::string_view name, std::string_view value) {
        list.push_back({std::string(name), std::string(value)});
    });
    return list;
}

std::size_t hUTF8Prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // Back over the continuation bytes (10xxxxxx) of the character the cut
    // would split, to its first byte; bytes that are no UTF-8 sequence are
    // cut where they stand.
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(text[cut]);
        if ((c & 0xC0) != 0x80) break;
        --cut;
    }
    unsigned char lead = static_cast<unsigned char>(text[cut]);
    if (cut == max || (lead & 0xC0) == 0xC0) return cut;
    return max;
}

std::string hfLine(std::string_view name, std::string_view value) {
    // The line with its line feed must fit one chunk of the reader, or the
    // rest of it would be read back as a pair of its own.
    const std::size_t room = name.size() + 2 < hfChunk ? hfChunk - name.size() - 2 : 0;
    std::string line(name);
    line += '=';
    std::size_t keep = hUTF8Prefix(value, room);
    for (char c : value.substr(0, keep)) line += (c == '\r' || c == '\n') ? ' ' : c;
    line += '\n';
    return line;
}

std::optional<std::string> hfValue(const PairList& list, std::string_view name) {
    if (const std::string* v = find_pair(list, name)) return *v;
    return std::nullopt;
}


