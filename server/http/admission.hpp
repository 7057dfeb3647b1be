// The listener's count of what connections hold: open connections, in all and per peer
// address, and the drop files they keep open, each weighed against its limit. It says whether a
// connection may be admitted, whether an upload may hold one more file, and when a listener that
// paused accepting may accept again. Tickets give their place back when destroyed.
//
// After a crowd of connections has closed it hands freed memory back to the system.
//
// Thread-safe: called from the acceptor and from any session's thread. The resume callback runs
// on the thread that freed the place, with no lock held.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "server/core/repeated_log.hpp"
#include "server/http/connection_limits.hpp"
#include "server/http/exchange_observer.hpp"

namespace korvel::server {

class Admission {
 public:
  using Address = boost::asio::ip::address;

  Admission(const ConnectionLimits& limits, const Logger& log, ExchangeObserver* metrics)
      : limits_(limits), log_(log), metrics_(metrics) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A connection's place: its destruction gives the place back.
  class Ticket {
   public:
    Ticket(Admission* admission, Address address)
        : admission_(admission), address_(std::move(address)) {}
    ~Ticket() { Release(); }
    // Gives the place back now; later calls do nothing.
    void Release() {
      if (admission_ != nullptr) std::exchange(admission_, nullptr)->Release(address_);
    }
    Ticket(Ticket&& other) noexcept
        : admission_(std::exchange(other.admission_, nullptr)),
          address_(std::move(other.address_)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;

   private:
    Admission* admission_;
    Address address_;
  };

  // A drop file held open by a connection, counted against the descriptors while it lives.
  class FileTicket {
   public:
    explicit FileTicket(Admission* admission = nullptr) : admission_(admission) {}
    ~FileTicket() {
      if (admission_ != nullptr) admission_->ReleaseFile();
    }
    FileTicket(FileTicket&& other) noexcept
        : admission_(std::exchange(other.admission_, nullptr)) {}
    FileTicket& operator=(FileTicket&& other) noexcept {
      if (this != &other) {
        FileTicket old(std::move(*this));
        admission_ = std::exchange(other.admission_, nullptr);
      }
      return *this;
    }
    FileTicket(const FileTicket&) = delete;
    FileTicket& operator=(const FileTicket&) = delete;

   private:
    Admission* admission_;
  };

  // A file for an upload, or none when uploads have used their share of the descriptors.
  std::optional<FileTicket> HoldUploadFile();

  // A file for a download: never refused, since the share kept from uploads is for these.
  FileTicket HoldDownloadFile();

  // A ticket for a new connection from `address`, or none when that address has its cap.
  // `full` is set when this connection takes the last place: accepting pauses until one ends.
  std::optional<Ticket> Admit(const Address& address, bool& full);

  // Called once when a place frees up while accepting is paused.
  void OnRoom(std::function<void()> resume) { resume_ = std::move(resume); }

  // No more resuming: the listener is going away.
  void Close();

  std::size_t Open();

  // Waits until no connection is open or `deadline` has passed: how many are still open.
  std::size_t WaitForNone(std::chrono::steady_clock::time_point deadline);

 private:
  void Release(const Address& address);
  bool ManyClosedSinceTrim();
  void ReleaseFile();
  bool MayResume();
  bool OutOfDescriptors() const;
  std::size_t UploadShare() const { return limits_.descriptors - limits_.descriptors / 4; }

  const ConnectionLimits limits_;
  RepeatedLog log_;  // a crowd may reach the limit again and again
  ExchangeObserver* const metrics_;
  std::function<void()> resume_;
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t open_ = 0;
  std::size_t files_ = 0;  // drop files held open by connections
  std::size_t peakSinceTrim_ = 0;
  std::unordered_map<Address, std::size_t> perAddress_;
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace korvel::server
