// A host in a process of its own, so that the endpoint's peer has a process id other than its own.
//
//   ipc_test_peer <serve|connect> <pipe name> <self|endpoint|none>
//
// Serves (or opens) the pipe, checks the endpoint's hello, sends a hello naming this process (self),
// the endpoint's process (endpoint) or no process at all (none: no tag 0), sends an
// UpdateResolution packet "ping" and waits for a TsInfo packet "pong" back. Exit codes: 0 pong received, 2 bad arguments, 3 the endpoint closed the
// pipe, 4 timeout, 5 no connection, 6 bad hello from the endpoint, 7 write failed, 8 wrong reply.
#include <cstdio>
#include <string>
#include <vector>

#include "testing/test_host/host_pipe.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  const std::string claim = argv[3];
  if ((mode != "serve" && mode != "connect") || (claim != "self" && claim != "endpoint" && claim != "none")) return 2;

  test_host::HostPipe host;
  if (mode == "serve") {
    if (!host.Create(name) || !host.WaitForClient()) return 5;
  } else if (!host.Connect(name)) {
    return 5;
  }

  const test_host::HelloCheck check = host.ReadAndCheckHello();
  if (!check.ok) {
    std::fprintf(stderr, "peer: %s\n", check.problem.c_str());
    return 6;
  }
  const uint32_t claimed = claim == "self" ? GetCurrentProcessId() : host.PeerProcessId();
  const test_host::HelloKind kind = claim == "none" ? test_host::HelloKind::kNoProcessId : test_host::HelloKind::kGood;
  if (!host.SendHello(kind, claimed)) return 7;
  if (!host.SendPacket(ipc::Command::UpdateResolution, {'p', 'i', 'n', 'g'})) return 7;

  ipc::ProcessPacket reply;
  switch (host.ReadPacket(reply)) {
    case test_host::ReadStatus::kOk:
      break;
    case test_host::ReadStatus::kClosed:
      return 3;
    case test_host::ReadStatus::kTimeout:
      return 4;
    case test_host::ReadStatus::kError:
      return 3;
  }
  const bool pong = reply.command == static_cast<int32_t>(ipc::Command::TsInfo) &&
                    reply.payload == std::vector<char>{'p', 'o', 'n', 'g'};
  return pong ? 0 : 8;
}
