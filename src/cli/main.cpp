/*
 * Hands the arguments, the standard streams and the WebSocket service to run_command_line, whose
 * result becomes the exit code.
 */
#include <iostream>

#include "cli/command_line.hpp"
#include "service/websocket_service.hpp"

int main(int argc, char** argv) {
    return palvorin::driver::run_command_line(argc, argv, std::cout, std::cerr,
                                              palvorin::driver::run_websocket_service);
}
