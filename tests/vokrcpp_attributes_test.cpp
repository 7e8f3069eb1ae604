// VOKRCPP's repair where the script's extended attributes cannot all be
// listed: what the work file took from its directory does not stay.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/dialog_script.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/scratch.h"
#include "support/users.h"
#include "support/vokrcpp_fixture.h"

namespace {

class VokrcppAttributes : public ScratchDirTest {};

// The listing of the script's attribute names fails as too long (E2BIG:
// more than one listing returns; ERANGE: more than the buffer holds), in
// a directory whose default ACL the work file takes when it is made: the
// repaired script has the access ACL the script had, and none where it
// had none; the other attributes are not copied, with the warning.
TEST_F(VokrcppAttributes, NamesBeyondTheListingLeaveTheScriptsOwnAclAndNoInheritedOne)
{
    const RunResult default_acl = run_program({"setfacl", "-d", "-m", "u:65534:rwx", dir});
    if (default_acl.exit_code != 0)
        GTEST_SKIP() << "no default ACL in " << dir << ": "
                     << (default_acl.exit_code == 127 ? "setfacl (acl) is not installed"
                                                      : default_acl.err.substr(0, default_acl.err.find('\n')))
                     << (under_fakeroot() ? " (under fakeroot: libfakeroot's answer)" : "");
    struct Case { int error; bool acl; };
    const Case cases[] = {{E2BIG, false}, {E2BIG, true}, {ERANGE, false}, {ERANGE, true}};
    for (const Case& c : cases) {
        const std::string what = std::string(strerror(c.error)) + (c.acl ? ", the script's own ACL" : ", no ACL");
        std::string acl_before;
        bool attribute_set = false;
        InProcess setup = vokrcpp_in_process(dir, "s.rc");
        setup.prepare = [&] {
            clear();
            write_file(path("s.rc"), five_lines);
            // Made in the directory: it took the default ACL as its own.
            const RunResult own = c.acl ? run_program({"setfacl", "-m", "u:daemon:r", path("s.rc")})
                                        : run_program({"setfacl", "-b", path("s.rc")});
            ASSERT_EQ(own.exit_code, 0) << what << ": " << own.err;
            attribute_set = setxattr(path("s.rc").c_str(), "user.vok", "1", 1, 0) == 0;
            acl_before = attribute_of(path("s.rc"), "system.posix_acl_access");
        };
        CallFault listing;
        listing.call = host_call_flistxattr;
        listing.n = 1;
        listing.error = c.error;
        const InProcessRun run = run_in_process(setup, listing);
        EXPECT_EQ(run.run.exit_code, 0) << what << ": " << run.run.err;
        EXPECT_EQ(run.run.err, "VOKRCPP: s.rc: extended attributes not copied: too many\n") << what;
        EXPECT_EQ(read_file(path("s.rc")), five_lines_repaired) << what;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"s.rc"}) << what;
        EXPECT_EQ(c.acl, !acl_before.empty()) << what;
        EXPECT_EQ(attribute_of(path("s.rc"), "system.posix_acl_access"), acl_before) << what;
        if (attribute_set)
            EXPECT_EQ(attribute_of(path("s.rc"), "user.vok"), "") << what;
        else
            std::cout << what << ": the user attribute left out: none can be set in " << dir << "\n";
    }
}

}  // namespace
