// What stands at a path that should name a project file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "container/project_path.hpp"

namespace {

namespace fs = std::filesystem;
using kes::PathFound;

// The rows fix which check wins when several could fail: /dev/null lacks the .kesp ending yet
// gives NotRegularFile, so the file type is settled before the name, while a.txt, a regular file,
// gets as far as the name check.
TEST(ProjectPath, SaysWhatIsThereInTheOrderOfTheChecks) {
    std::string pattern = (fs::temp_directory_path() / "kespy_path_XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so dir can only be taken from pattern after this
    // call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "a.kesp") << "x";
    std::ofstream(dir / "a.txt") << "x";
    fs::create_directory(dir / "d.kesp");
    fs::create_symlink(dir / "a.kesp", dir / "link.kesp");
    fs::create_symlink(dir / "a.txt", dir / "link_to_text.kesp");
    // A symlink may be made before its target exists, which is what lets the dangling link and the
    // two-link loop be built.
    fs::create_symlink(dir / "gone.kesp", dir / "dangling.kesp");
    fs::create_symlink(dir / "loop2.kesp", dir / "loop1.kesp");
    fs::create_symlink(dir / "loop1.kesp", dir / "loop2.kesp");
    struct Case {
        std::string path;
        PathFound found;
        int error;  // errno of the failed look-up, 0 for none
    } cases[] = {
        {(dir / "a.kesp").string(), PathFound::ProjectFile, 0},
        {(dir / "link.kesp").string(), PathFound::ProjectFile, 0},
        {(dir / "a.txt").string(), PathFound::NotNamedKesp, 0},
        {(dir / "link_to_text.kesp").string(), PathFound::ProjectFile, 0},  // the name given counts
        {(dir / "d.kesp").string(), PathFound::Directory, 0},
        {"/dev/null", PathFound::NotRegularFile, 0},
        {(dir / "none.kesp").string(), PathFound::NotFound, ENOENT},
        {(dir / "dangling.kesp").string(), PathFound::NotFound, ENOENT},
        {(dir / "a.kesp" / "b.kesp").string(), PathFound::NotFound, ENOTDIR},
        {(dir / "loop1.kesp").string(), PathFound::Inaccessible, ELOOP},
        {(dir / "a.kesp").string() + std::string(1, '\0') + "x", PathFound::NotFound, 0},
        {"", PathFound::NotFound, ENOENT},
    };
    for (const Case& c : cases) {
        // For the path with a NUL byte inside, a look-up through a C string would stop at the NUL
        // and find a.kesp; the row demands NotFound with no errno instead.
        const kes::PathCheck check = kes::check_project_path(c.path);
        EXPECT_EQ(check.found, c.found) << c.path;
        EXPECT_EQ(check.error.value(), c.error) << c.path;
    }
    // remove_all deletes symlinks without following them, so the loop does not stop it.
    fs::remove_all(dir);
}

}  // namespace
