/*
 * Both directions build the same one-byte message and differ in what fills the control buffer: the
 * sender writes the descriptor there, the receiver searches what the kernel put in. A transfer
 * count of exactly 1 is the mark of success for both.
 */
#include "startup/descriptor_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

// The message of one byte with room for one descriptor; control must hold CMSG_SPACE(sizeof(int)) bytes.
msghdr one_byte_message(iovec& data, char* control, std::size_t control_size) {
  // The message points at data and control without copying them, so both must outlive the socket
  // call.
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = control_size;
  return message;
}

}  // namespace

bool send_descriptor(int socket, int descriptor) {
  char byte = 'F';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_byte_message(data, control, sizeof control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

Fd receive_descriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = one_byte_message(data, control, sizeof control);
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // 0 means that the peer closed; a negative count covers the timeout and other errors.
  if (got != 1) return Fd();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int descriptor;
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
      // The kernel made this a new descriptor of the receiving process, so the Fd must own it.
      return Fd(descriptor);
    }
  }
  return Fd();
}

}  // namespace corvane
