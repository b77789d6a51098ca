// Which access libraries may be loaded: only one that no one but root and the
// running user can change, down to every folder above it.
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device/library_check.h"
#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

// A uid other than root's; it is handed to chown and passed as the running user, and the refusal
// text prints it as a number.
constexpr uid_t SomeoneElse = 54321;

// temp/outer/inner/libPCIAccessDll.so, all 0755 but the library (0644); the
// temporary folder above is sticky.
struct Tree {
    test::TempFolder temp{"k7q_trust"};
    fs::path outer = temp / "outer";
    fs::path inner = outer / "inner";
    fs::path library = inner / "libPCIAccessDll.so";
    // Every folder, the temporary one included, is set to 0755 explicitly, so the untouched tree
    // is accepted whatever the umask left.
    Tree() {
        fs::create_directories(inner);
        for (const fs::path& folder : {temp.path(), outer, inner}) fs::permissions(folder, fs::perms(0755));
        std::ofstream(library) << "not really a library";
        fs::permissions(library, fs::perms(0644));
    }
};

TEST(LibraryRefusal, WritableByAnyoneElseIsRefusedNamingThePathAndTheMend) {
    struct Case {
        const char* what;
        const char* path;  // of the tree's library, inner or outer
        unsigned mode;
        const char* expected;  // after the path
    };
    // The mode is printed as four octal digits, including the setgid bit in 2775. Only group or
    // other write permission is named as the reason, and the mend is always chmod go-w on the same
    // path.
    const Case cases[] = {
        {"library writable by its group", "library", 0664, " is writable by its group (mode 0664): chmod go-w "},
        {"library writable by others", "library", 0646, " is writable by others (mode 0646): chmod go-w "},
        {"folder writable by its group", "inner", 02775, " is writable by its group (mode 2775): chmod go-w "},
        {"folder above writable by all", "outer", 0777,
         " is writable by its group and others (mode 0777): chmod go-w "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        const std::string name = c.path;
        // Picks the library, the inner folder or the outer folder from the case's path name.
        const fs::path target = name == "library" ? tree.library : name == "inner" ? tree.inner : tree.outer;
        fs::permissions(target, fs::perms(c.mode));
        const std::string kind = name == "library" ? "file " : "folder ";
        // Expected text is "file " or "folder ", then the path, the reason and the mode, then the
        // same path again as the argument of the mend.
        EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()),
                  kind + target.string() + c.expected + target.string());
        // Setting the mode back to 0755 must clear the refusal, which shows that nothing else in
        // the tree was blamed.
        fs::permissions(target, fs::perms(0755));
        EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()), "") << "mended";
    }
}

// A folder with the sticky bit (01777) is accepted even though all can write it; the same
// write-by-all mode on the library file is still refused.
TEST(LibraryRefusal, AStickyFolderMayBeWritableByOthers) {
    Tree tree;
    fs::permissions(tree.outer, fs::perms(01777));
    EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()), "");
    fs::permissions(tree.library, fs::perms(0666));
    EXPECT_NE(libraryRefusal(tree.library, ::geteuid()), "") << "the sticky bit protects folders only";
}

// Only root can give a file to another uid, so the test skips otherwise.
TEST(LibraryRefusal, AnotherUsersFileOrFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    Tree tree;
    ASSERT_EQ(::chown(tree.library.c_str(), SomeoneElse, 0), 0);
    // The text names the owning uid, then "neither root nor" the running user, which is root here
    // as well, and ends with a chown to root.
    EXPECT_EQ(libraryRefusal(tree.library, 0), "file " + tree.library.string() + " belongs to " +
                                                   std::to_string(SomeoneElse) +
                                                   ", neither root nor root, who runs the program: chown root " +
                                                   tree.library.string());
    // With SomeoneElse as the running user, the same file is that user's own and is accepted.
    EXPECT_EQ(libraryRefusal(tree.library, SomeoneElse), "") << "the running user's own copy";

    // The owner is checked for the folders above as well; only the start of that refusal is fixed,
    // so it is searched for.
    ASSERT_EQ(::chown(tree.library.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(tree.outer.c_str(), SomeoneElse, 0), 0);
    EXPECT_NE(libraryRefusal(tree.library, 0).find("folder " + tree.outer.string() + " belongs to "),
              std::string::npos);
}

// The library is moved into a folder writable by its group and a symlink is left in its place. The
// target's folder is blamed first (rfind at 0 means the text starts with it), then, after that is
// mended, the link's own folder.
TEST(LibraryRefusal, ALinkIsJudgedByWhereItLeadsAndWhereItStands) {
    Tree tree;
    const fs::path elsewhere = tree.temp / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0775));
    fs::rename(tree.library, elsewhere / "libPCIAccessDll.so");
    fs::create_symlink(elsewhere / "libPCIAccessDll.so", tree.library);
    EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()).rfind("folder " + elsewhere.string() + " is writable", 0), 0u);
    fs::permissions(elsewhere, fs::perms(0755));
    EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()), "");
    fs::permissions(tree.inner, fs::perms(0775));
    EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()).rfind("folder " + tree.inner.string() + " is writable", 0), 0u)
        << "whoever writes the link's folder can point it elsewhere";
}

// A folder passed as the library gets "is not a regular file"; a path that no longer exists gets
// the system's error text after a colon.
TEST(LibraryRefusal, OnlyAnExistingRegularFileIsLoaded) {
    Tree tree;
    EXPECT_EQ(libraryRefusal(tree.inner, ::geteuid()), "file " + tree.inner.string() + " is not a regular file");
    fs::remove(tree.library);
    EXPECT_EQ(libraryRefusal(tree.library, ::geteuid()),
              "file " + tree.library.string() + ": No such file or directory");
}

}  // namespace
}  // namespace k7q
