// inkly unlock: lifts the password gate's lockout of a board, through the
// gate's own counts and locks.
#include <arpa/inet.h>

#include <cstdio>

#include "inkly.h"
#include "jot_gate.h"

namespace inkly {

int cmd_unlock(const std::vector<std::string>& words) {
    Args args = parse_args("unlock", words, {}, 2, 3);
    const std::string& db = args.positional[1];
    std::optional<std::string> address;
    if (args.positional.size() == 3) {
        address = args.positional[2];
        unsigned char bytes[16];
        if (::inet_pton(AF_INET, address->c_str(), bytes) != 1 && ::inet_pton(AF_INET6, address->c_str(), bytes) != 1)
            usage_error("unlock: '" + *address + "' is not an IPv4 or IPv6 address");
    }
    enter_installation(args.positional[0]);
    need_board(db);
    const Owner owner(db);
    const long cleared = GateUnlock(db, address, [&owner](const std::string& path) { owner.apply(path); });
    if (cleared < 0) fail(db + ": the password gate's counts in data/.gate/ cannot be locked or written");
    if (address) {
        const std::string network = ClientNetwork(*address);
        if (cleared == 0)
            std::printf("%s counts no wrong password from %s\n", db.c_str(), network.c_str());
        else
            std::printf("cleared the wrong passwords of %s on %s: it may sign in again\n", network.c_str(), db.c_str());
    } else if (cleared == 0) {
        std::printf("%s counts no wrong password\n", db.c_str());
    } else {
        std::printf("cleared every count of wrong passwords on %s: every address may sign in again\n", db.c_str());
    }
    return 0;
}

}  // namespace inkly
