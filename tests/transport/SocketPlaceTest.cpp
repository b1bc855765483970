// Where the socket may live and how its file is made: directories owned and moded in every
// way that matters (real ones, in a temporary directory), stale and live sockets at the
// path, and a path swapped for a symlink while the socket is being created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/SocketPlace.h"

namespace {

// Checks on real files which directories CheckSocketDirectory accepts, and how BindSocketSafely
// and RemoveBoundSocket create, replace and remove a socket file. The fixture gives each test its
// own base directory, and its helpers build directories, symlinks and files with exact modes and
// owners below it. Check turns a verdict into text, so the tables can compare acceptance and the
// exact reason in one step. BindSocketSafely fills a stBoundSocket that RemoveBoundSocket later
// compares with the file at the path. Some tests change the umask, which is process-wide, and put
// it back at the end.
constexpr uid_t kOther = 65534;  // another local user (nobody)

bool IsRoot() { return ::geteuid() == 0; }

int UnixSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and addr starts zeroed, so the path stays
    // terminated; a longer one is cut.
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

class SocketPlaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelvo-place-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // The expected reasons and the resolved directory are compared as text, so the base must
        // have no symlink in it, as it would if /tmp were one.
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmpl, real), nullptr);
        m_strBase = real;
    }
    void TearDown() override {
        // With an error_code the removal reports failure without throwing. It deletes symlinks
        // themselves and does not follow them out of the base.
        std::error_code ec;
        std::filesystem::remove_all(m_strBase, ec);
    }

    std::string At(const std::string& rel) const { return m_strBase + "/" + rel; }
    // A directory base/rel with exactly mode, owned by owner (when not -1; needs root).
    std::string Dir(const std::string& rel, mode_t mode, uid_t owner = (uid_t)-1) {
        const std::string path = At(rel);
        // mkdir's mode is reduced by the umask, chmod's is not: under umask 022 a wanted 0777
        // would come out as 0755. Only the last component is made, so parents have to be created
        // first.
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        // (uid_t)-1 means that the owner stays as it is. Otherwise the number serves as both uid
        // and gid.
        if (owner != (uid_t)-1) {
            EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
        }
        return path;
    }
    std::string Link(const std::string& rel, const std::string& target, uid_t owner = (uid_t)-1) {
        const std::string path = At(rel);
        // The target is stored as given, so a relative one such as "own" is looked up from the
        // link's own directory.
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        if (owner != (uid_t)-1) {
            // lchown changes the link itself; chown would follow it and give away the target.
            EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
        }
        return path;
    }
    std::string File(const std::string& rel, mode_t mode) {
        const std::string path = At(rel);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // "" when the directory is accepted, else the reason.
    static std::string Check(const std::string& dir, uid_t self = ::geteuid()) {
        std::string reason;
        if (CheckSocketDirectory(dir, self, &reason)) return "";
        // A refusal without a reason would return "" and look like an acceptance, so it is
        // reported here.
        EXPECT_FALSE(reason.empty()) << dir;
        return reason;
    }
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        // lstat describes what is at the path itself, so a symlink there is not mistaken for its
        // target.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    std::string m_strBase;
};

TEST_F(SocketPlaceTest, DirectoriesOnlyTheHubsUserCanChangeAreAccepted) {
    const std::string own = Dir("own", 0700);
    Dir("own/sub", 0755);
    const std::string open = Dir("open", 0777);
    const std::string group = Dir("group", 0770);
    const std::string sticky = Dir("sticky", 01777);
    const std::string inSticky = Dir("sticky/mine", 0700);
    // Its own mode is strict, but whoever can write to "open" can rename "mine" away and put
    // another directory there. The sticky bit prevents that in "sticky/mine", which is why that
    // one is accepted.
    const std::string underOpen = Dir("open/mine", 0700);
    const std::string file = File("file", 0600);
    // A chain through a directory others can write: realpath alone would see only "own".
    Link("open/hop", own);
    // The chain runs via-open, open/hop, own. It ends in a good directory, but the middle link can
    // be replaced by anyone.
    const std::string viaOpen = Link("via-open", At("open/hop"));
    const std::string viaOwn = Link("via-own", "own");

    // An empty reason means accepted. Otherwise the text names the directory at fault, which for
    // open/mine and via-open is "open" and not the path that was asked about.
    struct Case {
        std::string dir, reason;
    } cases[] = {
        {own, ""},
        {own + "/sub/..", ""},
        {viaOwn, ""},
        {inSticky, ""},
        {open, "directory " + open + " is writable by others"},
        {group, "directory " + group + " is writable by others"},
        {sticky, "directory " + sticky + " is writable by others"},
        {underOpen, "directory " + open + " is writable by others"},
        {viaOpen, "directory " + open + " is writable by others"},
        {file, file + " is not a directory"},
        {At("missing"), "cannot examine " + At("missing") + ": No such file or directory"},
        {"", "the socket directory is empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(Check(c.dir), c.reason) << "directory " << c.dir;

    std::string resolved;
    // The reason pointer may be null. The resolved path is the end of the chain, so the link
    // via-own gives own.
    ASSERT_TRUE(CheckSocketDirectory(viaOwn, ::geteuid(), nullptr, &resolved));
    EXPECT_EQ(resolved, own);
}

TEST_F(SocketPlaceTest, DirectoriesAndSymlinksOfAnotherUserAreRefused) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to give files to uid " << kOther;
    const std::string theirs = Dir("theirs", 0700, kOther);
    const std::string theirParent = Dir("their-parent", 0755, kOther);
    // Made by root inside a directory of the other user, so only its parent is at fault.
    Dir("their-parent/mine", 0700);
    const std::string toTheirs = Link("to-theirs", theirs);
    const std::string own = Dir("own", 0700);
    const std::string theirLink = Link("their-link", own, kOther);
    const std::string sticky = Dir("sticky", 01777);
    const std::string rootInSticky = Dir("sticky/root", 0700);

    struct Case {
        std::string dir;
        // The uid the directory is judged for. It need not be the uid of the process, so root can
        // test the view of uid 1000 or 65534.
        uid_t self;
        std::string reason;
    } cases[] = {
        {theirs, 0, "directory " + theirs + " is owned by uid 65534"},
        // Its owner can rename "mine" away and put its own directory there.
        {At("their-parent/mine"), 0, "directory " + theirParent + " is owned by uid 65534"},
        {toTheirs, 0, "directory " + theirs + " is owned by uid 65534"},
        {theirLink, 0, theirLink + " is a symlink owned by uid 65534"},
        // Only the hub's own user may own the directory below a directory others write.
        {rootInSticky, 0, ""},
        {rootInSticky, 1000,
         "directory " + rootInSticky + " is owned by uid 0 in a directory writable by others"},
        {theirs, kOther, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.dir, c.self), c.reason) << "directory " << c.dir << " as uid " << c.self;
    }
}

TEST_F(SocketPlaceTest, BindGivesTheExactModeAndGroupWhateverTheUmask) {
    // An unprivileged process can give a file only to a group it belongs to, so its own group is
    // used; root can show a real change.
    const gid_t group = IsRoot() ? kOther : ::getegid();
    struct Case {
        mode_t mode;
        gid_t group;
    } cases[] = {{0600, (gid_t)-1}, {0660, group}, {0666, (gid_t)-1}};
    // This umask removes all group and other bits, so 0660 and 0666 come out right only if the
    // mode is set regardless of it.
    const mode_t oldMask = ::umask(077);
    for (const Case& c : cases) {
        const std::string path = At("hub.sock");
        const int fd = UnixSocket();
        std::string reason;
        stBoundSocket bound;
        ASSERT_TRUE(BindSocketSafely(fd, path, c.mode, c.group, &reason, &bound)) << reason;
        const struct stat st = Stat(path);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        if (c.group != (gid_t)-1) {
            EXPECT_EQ(st.st_gid, c.group);
        }
        // The inode is what later tells this socket file from another one at the same path.
        EXPECT_EQ(st.st_ino, bound.nIno);
        // The round before removed its own socket, so nothing stale can be there.
        EXPECT_FALSE(bound.bRemovedStale);
        // Bound where the path says, not somewhere else.
        ASSERT_EQ(::listen(fd, 4), 0);
        const int client = UnixSocket();
        const sockaddr_un addr = Address(path);
        // connect succeeds as soon as the listener has room in its backlog, so no accept is
        // needed.
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(client);
        EXPECT_TRUE(RemoveBoundSocket(path, bound));
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
        ::close(fd);
    }
    ::umask(oldMask);
}

TEST_F(SocketPlaceTest, WhatIsAlreadyAtThePath) {
    const std::string path = At("hub.sock");
    std::string reason;

    // A stale socket (nobody listens): removed and replaced.
    {
        // Closing a bound socket leaves its file behind, which is how a hub that died would leave
        // it. This one is never put into listening.
        const int old = UnixSocket();
        ASSERT_TRUE(BindSocketSafely(old, path, 0600, (gid_t)-1, &reason)) << reason;
        ::close(old);
        const int fd = UnixSocket();
        stBoundSocket bound;
        EXPECT_TRUE(BindSocketSafely(fd, path, 0600, (gid_t)-1, &reason, &bound)) << reason;
        EXPECT_TRUE(bound.bRemovedStale);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // A listening socket: left alone.
    {
        const int live = UnixSocket();
        stBoundSocket first;
        ASSERT_TRUE(BindSocketSafely(live, path, 0600, (gid_t)-1, &reason, &first)) << reason;
        ASSERT_EQ(::listen(live, 4), 0);
        const int fd = UnixSocket();
        EXPECT_FALSE(BindSocketSafely(fd, path, 0600, (gid_t)-1, &reason));
        EXPECT_EQ(reason, "another hub is listening on " + path);
        // The same inode shows that the refused attempt did not remove and recreate the file.
        EXPECT_EQ(Stat(path).st_ino, first.nIno);
        ::close(fd);
        // A socket file that is no longer ours is not removed.
        ::unlink(path.c_str());
        // The first listener is still open and keeps its inode in use, so the new file gets a
        // different number and the two can be told apart.
        const int other = UnixSocket();
        ASSERT_TRUE(BindSocketSafely(other, path, 0600, (gid_t)-1, &reason)) << reason;
        EXPECT_FALSE(RemoveBoundSocket(path, first));
        EXPECT_EQ(::access(path.c_str(), F_OK), 0);
        ::close(other);
        ::close(live);
        ::unlink(path.c_str());
    }
    // A stale socket of another user: not ours to remove.
    if (IsRoot()) {
        const int old = UnixSocket();
        ASSERT_TRUE(BindSocketSafely(old, path, 0600, (gid_t)-1, &reason)) << reason;
        ::close(old);
        // Root could delete this file, so the refusal rests on the owner and not on a missing
        // permission.
        ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
        const int fd = UnixSocket();
        EXPECT_FALSE(BindSocketSafely(fd, path, 0600, (gid_t)-1, &reason));
        EXPECT_EQ(reason, path + " is a socket owned by uid 65534");
        EXPECT_EQ(::access(path.c_str(), F_OK), 0);
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Anything else: refused, and the file and whatever a symlink points to stay as they are.
    const std::string outside = File("outside", 0644);
    struct Case {
        std::string what;
        // Each function puts its object at the socket path when called; the loop removes it again
        // so that the next one finds the name free.
        std::function<void()> make;
    } cases[] = {
        {"a regular file", [&] { File("hub.sock", 0600); }},
        {"a symlink", [&] { Link("hub.sock", outside); }},
        {"a directory", [&] { Dir("hub.sock", 0700); }},
    };
    for (const Case& c : cases) {
        c.make();
        const int fd = UnixSocket();
        EXPECT_FALSE(BindSocketSafely(fd, path, 0666, (gid_t)-1, &reason)) << c.what;
        EXPECT_EQ(reason, path + " exists and is not a socket") << c.what;
        EXPECT_EQ(Stat(outside).st_mode & 07777, 0644u) << c.what;
        ::close(fd);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    // One socket serves both attempts, because a refusal leaves it unbound.
    const int fd = UnixSocket();
    EXPECT_FALSE(BindSocketSafely(fd, At("missing/hub.sock"), 0600, (gid_t)-1, &reason));
    EXPECT_EQ(reason, "cannot open the directory " + At("missing") + ": No such file or directory");
    EXPECT_FALSE(BindSocketSafely(fd, m_strBase + "/", 0600, (gid_t)-1, &reason));
    EXPECT_EQ(reason, "the socket path \"" + m_strBase + "/\" names no file");
    ::close(fd);
}

// Another user swapping the socket's name for a symlink to a file of root's while the hub
// creates it: whatever the interleaving, that file's mode and group never change.
TEST_F(SocketPlaceTest, SymlinkSwappedInDuringCreationNeverReachesItsTarget) {
    // Anyone may write here, so names can be swapped at will. CheckSocketDirectory would refuse
    // such a directory; the test calls BindSocketSafely directly to examine the creation alone.
    const std::string dir = Dir("shared", 0777);
    const std::string target = File("outside", 0600);
    const struct stat before = Stat(target);
    const std::string path = dir + "/hub.sock";
    const std::string spare = dir + "/spare";
    const gid_t group = IsRoot() ? kOther : ::getegid();

    // With this umask every socket made needs its mode set after bind, so that step races too.
    const mode_t oldMask = ::umask(077);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The link is made under a spare name and renamed over the socket's, which replaces
        // whatever is there in one step. Removing it afterwards gives the next bind a free name,
        // so both outcomes stay possible.
        while (!stop.load()) {
            ::unlink(spare.c_str());
            if (::symlink(target.c_str(), spare.c_str()) == 0)
                ::rename(spare.c_str(), path.c_str());
            std::this_thread::yield();
            ::unlink(path.c_str());
        }
    });
    int made = 0, refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const int fd = UnixSocket();
        std::string reason;
        stBoundSocket bound;
        // Either result is fine, since the swapper may win any round. The result of the removal is
        // ignored for the same reason: the name may hold the symlink by then.
        if (BindSocketSafely(fd, path, 0666, group, &reason, &bound)) {
            ++made;
            RemoveBoundSocket(path, bound);
        } else {
            ++refused;
        }
        ::close(fd);
    }
    stop.store(true);
    // The swapper must have ended before the umask is restored and the target is examined.
    swapper.join();
    ::umask(oldMask);
    const struct stat after = Stat(target);
    // A chmod or chown that went through the symlink would leave mode 0666 or the other group on
    // the target.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(made + refused, 1000);
    std::printf("created %d, refused %d\n", made, refused);
}

}  // namespace
