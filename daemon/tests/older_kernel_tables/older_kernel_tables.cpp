// Loaded into a daemon with LD_PRELOAD: the kernel's socket diagnostics
// answers as older kernels (6.1 among them) give them. There a socket
// without a file (inode 0: closed by its program, or not accepted yet)
// reads as uid 0, where newer kernels give the uid of the program that
// made it. Every other answer, and every other socket's reads, pass as
// they are.
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

bool is_socket_diagnostics(int fd) {
  int domain = 0, protocol = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) return false;
  len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == NETLINK_SOCK_DIAG;
}

void read_as_older_kernel(void* buf, ssize_t n) {
  if (n <= 0) return;
  auto len = static_cast<unsigned>(n);
  for (auto* h = static_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (m->idiag_inode == 0) m->idiag_uid = 0;
  }
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t size, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const auto real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  const ssize_t n = real(fd, buf, size, flags);
  if (n > 0 && is_socket_diagnostics(fd)) read_as_older_kernel(buf, n);
  return n;
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  using Recvmsg = ssize_t (*)(int, msghdr*, int);
  static const auto real = reinterpret_cast<Recvmsg>(::dlsym(RTLD_NEXT, "recvmsg"));
  const ssize_t n = real(fd, msg, flags);
  if (n > 0 && msg->msg_iovlen == 1 && is_socket_diagnostics(fd)) read_as_older_kernel(msg->msg_iov[0].iov_base, n);
  return n;
}
