// The MMS relay's subscribers as the administration pages and the
// provisioning API change them: Ardent's 512-byte subscriber record behind
// named accessors, Ardent's writer open as a handle that closes itself, and
// where a subscriber's files live on disk.
//
// A subscriber's directory is the root ([MIREL] `MirelUsersDir`, else
// "MIRELUSERS/" under the program-data directory) + the first six
// characters of the number (filled up to six with "X") + "/" + the seventh
// to ninth (filled up to three with "X") + "/" + the whole number + "/":
// 1234567890 lives in root/123456/789/1234567890/.  A number is outside
// input where it becomes a path: one that could lead elsewhere (see
// IsSafeSubscriberNumber) gets no directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/data_dirs.h"
#include "outside/ardent/ardent.h"

// The longest texts the record's fields take.
inline constexpr size_t kMmsNumberMax = kMmsUserTextSize - 1;    // 50
inline constexpr size_t kMmsAliasMax = kMmsUserTextSize - 1;     // 50
inline constexpr size_t kMmsPasswordMax = kMmsUserTextSize - 1;  // 50
inline constexpr size_t kMmsFullNameMax = 100;

// One subscriber record.  A new one is zero-filled; a record fetched and
// stored again keeps every byte it is not told to change (the relay's own
// fields among them).
struct MmsSubscriber {
  std::array<uint8_t, kMmsUserRecordSize> bytes{};

  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }

  std::string Number() const;
  std::string Alias() const;
  std::string Password() const;
  std::string FullName() const;
  uint32_t DailyLimit() const;
  uint32_t MonthlyLimit() const;
  // Text setters refuse (0, field unchanged) a text that does not fit.
  int SetNumber(std::string_view number);
  int SetAlias(std::string_view alias);
  int SetPassword(std::string_view password);
  int SetFullName(std::string_view name);
  void SetLimits(uint32_t daily, uint32_t monthly);
};

// Ardent's writer open (subscriber lock, then alias lock) for one scope.
class MirelUserWriter {
 public:
  MirelUserWriter() = default;
  ~MirelUserWriter() { Close(); }
  MirelUserWriter(const MirelUserWriter&) = delete;
  MirelUserWriter& operator=(const MirelUserWriter&) = delete;

  // Result 1 with both locks held, 0 when they could not be had in time.
  int Open();
  void Close();
  bool IsOpen() const { return open_; }

  int Find(const std::string& number, MmsSubscriber& out);
  int Store(const MmsSubscriber& record);
  int Delete(const std::string& number);
  // The number that owns `alias`, or empty.
  std::string FindAlias(const std::string& alias);
  int AddAlias(const std::string& alias, const std::string& number);
  int DeleteAlias(const std::string& alias);

 private:
  unsigned char handle_[kArdentHandleSize] = {};
  bool open_ = false;
};

// IsSafeSubscriberNumber, GetMMSUsersDirectory and GetMMSUserDirectory
// live in core/base/data_dirs.h: the relay counts subscriber quotas there too.
