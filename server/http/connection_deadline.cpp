/*
 * Turns a snapshot of one connection's state into a verdict, holding no state itself. Waiting for
 * room returns early; otherwise progress first moves the deadline, and only then is it compared
 * with the current time.
 */
#include "server/http/connection_deadline.hpp"

namespace korvel::server {

DeadlineVerdict DecideDeadline(const DeadlineFacts& facts) {
  DeadlineVerdict verdict{
      .close = false, .wait = facts.wait, .deadline = facts.deadline, .logLine = {}};
  if (facts.wait == ConnectionWait::kRoom) {
    verdict.deadline = facts.now + facts.idleTimeout;  // only to look again
    return verdict;
  }
  if (facts.wait != ConnectionWait::kHeader && facts.unsentShrank) {
    verdict.deadline = facts.now + facts.idleTimeout;
  }
  if (facts.wait == ConnectionWait::kNextRequest && facts.requestBegun) {
    // The next request has begun: from here it has the header time.
    verdict.wait = ConnectionWait::kHeader;
    verdict.deadline = facts.now + facts.headerTimeout;
  }
  // A deadline reached exactly has passed: with both at 100 s the connection closes, with the
  // deadline at 102 s it waits on.
  if (facts.now < verdict.deadline) return verdict;
  verdict.close = true;
  switch (verdict.wait) {
    case ConnectionWait::kHeader:
      verdict.logLine = kHeaderTimeoutLine;
      break;
    case ConnectionWait::kNextRequest:
    case ConnectionWait::kTransfer:
      verdict.logLine = kIdleTimeoutLine;
      break;
    case ConnectionWait::kDrain:
    case ConnectionWait::kRoom:
      break;
  }
  return verdict;
}

}  // namespace korvel::server
