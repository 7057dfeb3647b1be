/*
 * Records a connection's wait and deadline, then judges them when its timer fires. Decide passes
 * both to DecideDeadline and keeps the wait and deadline that come back, so the next Arm uses
 * them.
 */
#include "server/http/session_deadline.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace korvel::server {

bool SessionDeadline::Set(ConnectionWait wait, Clock::duration after) {
  wait_ = wait;
  deadline_ = Clock::now() + after;
  // With the timer due in 30 s, a wait of 5 s gives true; the reverse gives false, and the early
  // firing is left to Decide.
  return deadline_ < timer_.expiry();
}

DeadlineVerdict SessionDeadline::Decide(int socket, bool requestBegun) {
  const bool sending = wait_ != ConnectionWait::kHeader && wait_ != ConnectionWait::kRoom;
  const DeadlineVerdict verdict = DecideDeadline({.wait = wait_,
                                                  .now = Clock::now(),
                                                  .deadline = deadline_,
                                                  .unsentShrank = sending && UnsentShrank(socket),
                                                  .requestBegun = requestBegun,
                                                  .headerTimeout = headerTimeout_,
                                                  .idleTimeout = idleTimeout_});
  wait_ = verdict.wait;
  deadline_ = verdict.deadline;
  return verdict;
}

bool SessionDeadline::UnsentShrank(int socket) {
  int unsent = 0;
  // A failed query counts as no progress and keeps the last figure.
  if (::ioctl(socket, SIOCOUTQ, &unsent) != 0) return false;
  const bool shrank = unsent > 0 && unsent != unsent_;
  unsent_ = unsent;
  return shrank;
}

}  // namespace korvel::server
