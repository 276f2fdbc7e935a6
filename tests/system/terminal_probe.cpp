// Types lines into a brevalo terminal session and prints what the terminal showed; the client
// side of the package's test under systemd (service.sh):
//   BREVALO_TOKEN=... terminal_probe PORT LINE...
// The token comes from the environment, where ps does not show it. Each LINE is typed and
// ended with Enter, then a line whose output marks the end. Fails when the session does not
// open or the end does not show within 20 seconds.

#include "clients.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const char* token = std::getenv("BREVALO_TOKEN");
    if (argc < 2 || token == nullptr) {
        std::cerr << "usage: BREVALO_TOKEN=... terminal_probe PORT LINE...\n";
        return 2;
    }
    brevalo::test::wsClient client(std::atoi(argv[1]));
    if (auto ec = client.open(token)) {
        std::cerr << "terminal_probe: the session did not open: " << ec.message() << "\n";
        return 1;
    }
    for (int i = 2; i < argc; ++i)
        if (!client.sendData(std::string(argv[i]) + "\r")) return 1;
    // As typed, the line shows "probe''-end"; only its output shows "probe-end".
    const std::string end = "probe-end";
    if (!client.sendData("echo probe''-end\r")) return 1;
    auto shown = client.receiveUntil(end, std::chrono::seconds(20));
    std::cout << shown << std::endl;
    client.close();
    if (shown.find(end) == std::string::npos) {
        std::cerr << "terminal_probe: the end of the output did not show\n";
        return 1;
    }
    return 0;
}
