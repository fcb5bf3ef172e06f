// The emulator's state: one SQLite database in the data folder, with the
// schema of every service (accounts, tokens, applications, versions,
// instances, run logs, build logs, upload tokens, pushes).
//
// The Store is the only unit that knows SQL: callers see typed methods and
// plain records. Every method that writes more than one row runs its own
// transaction, so that a group of changes happens entirely or not at all.
//
// Thread safety: any number of threads may call a Store at once (the
// services' handler threads, the background build, supervision and log
// threads). Each method runs on a connection of its own from a pool, so
// reads proceed side by side (WAL) and never wait for one another or for a
// writer. Writes are ordered by SQLite's own write lock: a method that
// writes more than one row takes it first (BEGIN IMMEDIATE), and a writer
// that finds it taken (here or by another process on the same folder)
// waits for it up to a busy timeout of 5 s. The callbacks some methods
// take run inside such a transaction, holding the write lock: they must not
// call the Store, and should be quick.
//
// Errors: every method fails only when SQLite does (a StoreError, "sqlite:
// <statement>: <message>"); it then changed nothing. A look-up's failure is
// never "nothing found": that is an empty optional, vector or map with no
// error, so that a damaged or unreadable database is never mistaken for an
// empty one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/instance_states.h"
#include "hub/vorncc.h"

namespace vorn::local {

class StoreConnection;  // one SQLite connection and its statements (store.cc)

/// The kind of the errors a Store's methods return once it is open: SQLite
/// failed ("sqlite: <statement>: <message>"). Callers that mix store
/// errors with their own tell them apart with As<StoreError>().
class StoreError : public vorn::ErrorDetail {
 public:
  explicit StoreError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

/// The schema version this build reads and writes (SQLite's user_version).
/// Version 0 is the schema before versions were recorded; Open migrates it
/// and versions 2 (one key pair per account, in `accounts`), 3 and 4
/// (plain passwords, refresh tokens without a date) step by step.
inline constexpr int64_t kSchemaVersion = 5;

/// The first account number handed out: accounts never look like test data.
inline constexpr uint32_t kFirstUid = 1001;

/// The state texts of `instances`: the hub's own words.
using hub::kFailed;
using hub::kRestarting;
using hub::kRunning;
using hub::kStarting;
using hub::kStopped;

/// One row of `accounts`.
struct AccountRow {
  uint32_t uid = 0;
  std::string email;
  /// Its scrypt hash (password.h); check a password with PasswordMatches.
  std::string password_hash;
  std::string access_key;
  std::string secret_key;
  bool admin = false;
};

/// An account to create.
struct NewAccount {
  std::string email;
  /// HashPassword's result: the store keeps no password.
  std::string password_hash;
  std::string access_key;
  std::string secret_key;
  bool admin = false;
  /// 0: the next free number from kFirstUid on.
  uint32_t uid = 0;
  /// Create it only when the store holds no account at all (the first
  /// account of a data folder); otherwise nothing is written and the
  /// result is 0.
  bool only_if_none = false;
};

/// An access token and what it stands for; expires_at 0 never expires.
struct TokenRow {
  std::string access_token;
  std::string refresh_token;
  uint32_t uid = 0;
  int64_t expires_at = 0;  // s
};

/// One row of `refresh_tokens`: whose it is and since when (the rows of a
/// folder migrated from schema 4 count from the migration).
struct RefreshRow {
  std::string refresh_token;
  uint32_t uid = 0;
  int64_t created_at = 0;  // s
};

/// One row of `apps`. Times: create_time in nanoseconds.
struct App {
  std::string name;
  uint32_t owner = 0;
  int64_t acl_mode = 2;
  std::string desc;
  int64_t create_time = 0;  // ns
  int64_t method = 0;
  std::string url;
  int64_t version = 0;  // production version, 0 when none
  std::string flavor;
  int64_t max_dup = 0;
  int64_t next_version = 1;
  std::string base_image;
  std::string resource_entry;
  /// Its uid and gid on the host (kFirstHostId on); 0 until HostId gives
  /// it one.
  uint32_t host_id = 0;
};

/// An application to register.
struct NewApp {
  std::string name;
  uint32_t owner = 0;
  int64_t acl_mode = 2;
  std::string desc;
  int64_t create_time = 0;  // ns
};

enum class RegisterOutcome { kRegistered, kNameTaken, kOverQuota };

/// The integer settings of an application.
enum class AppNumber { kAclMode, kMethod, kMaxDup, kVersion };
/// The text settings of an application.
enum class AppText { kDesc, kUrl, kFlavor, kBaseImage, kResourceEntry };

/// The build states of the `versions` rows: the hub's image states, the
/// numbers the tool shows as texts.
inline constexpr int64_t kBuilding = hub::kBuilding.value;
inline constexpr int64_t kBuildFailed = hub::kBuildFailed.value;
inline constexpr int64_t kBuildSuccess = hub::kBuildSuccess.value;

/// One row of `versions`. create_at in nanoseconds; state is the hub's
/// image state number.
struct VersionRow {
  std::string app;
  int64_t version = 0;
  int64_t state = 0;
  int64_t create_at = 0;
  std::string descr;
  std::string source;
  std::string log_id;
  std::string run_plan;  // stored in the column run_spec
};

/// What RemoveVersions did, one entry per requested version.
struct RemovedVersions {
  /// Whether the version at the same place of the request existed and is
  /// now gone (a version named twice is removed by its first mention).
  std::vector<bool> removed;
  /// The upload keys ("src/...") of the removed versions' archives, for
  /// the caller to delete once the rows are gone.
  std::vector<std::string> archives;
};

/// One row of `instances`. Times in seconds.
struct InstanceRow {
  std::string app;
  int64_t idx = 0;
  std::string state;
  std::string error;
  std::string flavor;
  int64_t version = 0;
  int64_t started_at = 0;
  int64_t created_at = 0;
};

/// What the supervisor writes into an instance row: what it sees of it.
struct InstanceStatus {
  std::string app;
  int64_t idx = 0;
  std::string state;
  std::string error;
  int64_t started_at = 0;
  std::string flavor;  // empty: left as it is
};

/// The instance indexes a resize created and removed, in the order it
/// created them (ascending) and removed them (descending).
struct ResizeOutcome {
  std::vector<int64_t> created;
  std::vector<int64_t> removed;
};

/// A run-log line as read back; ts in seconds.
struct RunLogLine {
  int64_t ts = 0;
  int64_t idx = 0;
  std::string line;
};

/// A run-log line to append: idx is the instance that printed it, 0 for a
/// line of the application itself.
struct RunLogEntry {
  std::string app;
  int64_t idx = 0;
  int64_t ts = 0;
  std::string line;
};

/// One row of `uploads`: a source upload token issued for `key`.
struct UploadRow {
  std::string token;
  std::string app;
  uint32_t uid = 0;
  std::string key;
  int64_t deadline = 0;  // s
  bool used = false;
};

/// The claim of an upload token by a received archive.
struct UploadClaim {
  std::string token;
  std::string key;
  int64_t now = 0;        // s; the token must not have passed its deadline
  int64_t create_at = 0;  // ns, of the new version
  int64_t state = 0;      // of the new version
  std::string descr;
  std::string log_id;    // of the new version's build log
  std::string log_text;  // its first text
};

struct ClaimOutcome {
  enum Kind {
    kCreated,       // the token is used now and `version` of `app` exists
    kTokenRefused,  // unknown, used, expired or for another key
    kNoApp,         // the token's application is gone; nothing changed
  };
  Kind kind = kTokenRefused;
  std::string app;
  int64_t version = 0;
};

/// One row of `pushes`: an image push announced for an application.
struct PushRow {
  std::string image_name;
  std::string app;
  uint32_t uid = 0;
  std::string descr;
};

/// The report that push `image_name` of account `uid` ended.
struct PushReport {
  std::string image_name;
  uint32_t uid = 0;
  bool success = false;
  int64_t create_at = 0;  // ns, of the version a success creates
  int64_t state = 0;      // of that version
  std::string log_id;     // of its build log
};

struct PushOutcome {
  /// Whether the push is `uid`'s and its application still exists.
  bool found = false;
  /// The version the push's image became: created by this report, or by
  /// the first one when a report is repeated; 0 when none was (a failed
  /// push).
  int64_t version = 0;
};

/// One row of `keys`: an access key pair of an account. An account holds
/// any number of them; the pair it was created with is one of them.
struct KeyRow {
  std::string access_key;
  uint32_t uid = 0;
  std::string secret_key;
  int64_t created_at = 0;  // s
  bool revoked = false;
};

/// A run-log line with the number the store gave it: numbers grow in the
/// order lines were appended, so a reader can ask for what came after one.
struct NumberedRunLogLine {
  int64_t id = 0;
  int64_t ts = 0;  // s
  int64_t idx = 0;
  std::string line;
};

class Store {
 public:
  /// Opens (creating it and its folder when missing) the database of data
  /// folder `dir`. With `reset`, everything stored there before is removed
  /// first. A database of an older schema is migrated to kSchemaVersion in
  /// one transaction; one of a newer schema is refused and left untouched,
  /// and so is one that fails SQLite's check of its pages (a damaged file:
  /// the error names it and says what to do). A password found stored as
  /// typed (not a hash) is hashed before Open returns; that costs a scrypt
  /// per such row, on several threads. The error names the folder or file
  /// and SQLite's (or the hashing's) message.
  static vorn::Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                   bool reset);
  ~Store();
  Store(const Store&) = delete;

  /// Grows after every write this process made (once its connection is
  /// given back, so after its commit): what was read at one generation may
  /// be kept while the generation stays the same.
  uint64_t Generation() const {
    return generation_.load(std::memory_order_acquire);
  }
  Store& operator=(const Store&) = delete;

  /// The data folder; archives live under it beside the database.
  const std::string& dir() const { return dir_; }

  /// A value kept in the meta table; "" when absent.
  vorn::Result<std::string> Meta(std::string_view key);
  vorn::Error SetMeta(std::string_view key, std::string_view value);

  /// The host id of app `app` (its uid and gid, see host_ids.h): the one it
  /// has, else the next of the range that `taken` (may be empty) does not
  /// refuse, given now and kept. Ids go out in rising order and never
  /// twice, so none is given to another app while a file or process of an
  /// earlier one may remain. 0 when there is no such app; an error when
  /// the range is used up. `taken` runs inside the transaction.
  vorn::Result<uint32_t> HostId(std::string_view app,
                                const std::function<bool(uint32_t)>& taken);

  // Accounts and tokens.

  /// Creates account `a`; its uid, or 0 when `a.only_if_none` and an
  /// account exists. An e-mail address or access key already taken is an
  /// error.
  vorn::Result<uint32_t> AddAccount(const NewAccount& a);
  /// Every account, ordered by uid.
  vorn::Result<std::vector<AccountRow>> Accounts();
  vorn::Result<std::optional<AccountRow>> Account(uint32_t uid);
  vorn::Result<std::optional<AccountRow>> AccountByAccessKey(
      std::string_view access_key);

  /// Stores access token `t`, and its refresh token too, created `now`,
  /// when `new_refresh`; drops the access tokens that expired before
  /// `purge_before`.
  vorn::Error IssueToken(const TokenRow& t, bool new_refresh, int64_t now,
                         int64_t purge_before);
  vorn::Result<std::optional<TokenRow>> Token(std::string_view access_token);
  /// The row of a refresh token, however old it is.
  vorn::Result<std::optional<RefreshRow>> RefreshToken(
      std::string_view refresh_token);
  /// Ends every access and refresh token of account `uid`, in one
  /// transaction (its access keys stay).
  vorn::Error EndTokensOf(uint32_t uid);

  // Applications.

  vorn::Result<std::optional<App>> LoadApp(std::string_view name);
  /// The applications of `owner`, ordered by create_time, then name.
  vorn::Result<std::vector<App>> AppsOf(int64_t owner);
  /// Registers `a` unless its name is taken or `a.owner` already has
  /// `quota` applications.
  vorn::Result<RegisterOutcome> RegisterApp(const NewApp& a, int64_t quota);
  /// Removes application `name` and every row that belongs to it; gives
  /// the upload keys of its versions' archives ("src/..."), for the caller
  /// to delete.
  vorn::Result<std::vector<std::string>> UnregisterApp(std::string_view name);
  vorn::Error SetAppNumber(std::string_view app, AppNumber field,
                           int64_t value);
  vorn::Error SetAppText(std::string_view app, AppText field,
                         std::string_view value);

  /// The accounts granted use of `app`, ascending.
  vorn::Result<std::vector<uint32_t>> Acl(std::string_view app);
  /// Grants (or, with `granted` false, revokes) `uid` the use of `app`;
  /// granting twice or revoking what was never granted changes nothing.
  vorn::Error SetAcl(std::string_view app, uint32_t uid, bool granted);

  vorn::Result<std::map<std::string, std::string>> Envs(std::string_view app);
  vorn::Error SetEnv(std::string_view app, std::string_view key,
                     std::string_view value);
  vorn::Error DeleteEnv(std::string_view app, std::string_view key);

  // Versions, uploads, pushes and build logs.

  vorn::Result<std::optional<VersionRow>> Version(std::string_view app,
                                                  int64_t version);
  /// The versions of `app`, ordered by version.
  vorn::Result<std::vector<VersionRow>> Versions(std::string_view app);
  /// The versions of every application in `state`, ordered by create_at.
  vorn::Result<std::vector<VersionRow>> VersionsInState(int64_t state);
  /// Records a build's outcome: the version's state and what it runs.
  vorn::Error SetVersionOutcome(std::string_view app, int64_t version,
                                int64_t state, std::string_view run_plan);
  vorn::Error SetVersionDesc(std::string_view app, int64_t version,
                             std::string_view descr);
  /// Removes each of `versions` of `app` that exists, with its build log,
  /// in one transaction.
  vorn::Result<RemovedVersions> RemoveVersions(
      std::string_view app, const std::vector<int64_t>& versions);

  vorn::Error AddUploadToken(const UploadRow& u);
  vorn::Result<std::optional<UploadRow>> UploadToken(std::string_view token);
  /// In one transaction: uses the token of `c` (issued for `c.key`, unused
  /// and within its deadline), takes the application's next version number
  /// and creates that version (state `c.state`, source `c.key`) with its
  /// build log, then runs `keep` (storing the archive) last. An error from
  /// `keep` rolls all of it back, so of claims that share a token exactly one
  /// succeeds. `keep` runs inside the transaction.
  vorn::Result<ClaimOutcome> ClaimUpload(
      const UploadClaim& c, const std::function<vorn::Error()>& keep);

  vorn::Error AddPush(const PushRow& p);
  /// Records report `r` in one transaction. The first report of a push
  /// marks it done; when it says `success`, the application's next version
  /// is created (source "image:<image_name>", the push's description) with
  /// build log `r.log_id` holding log_text(version). Repeated reports change
  /// nothing and name the version the first one made. `log_text` runs
  /// inside the transaction.
  vorn::Result<PushOutcome> CompletePush(
      const PushReport& r,
      const std::function<std::string(int64_t version)>& log_text);

  /// Appends `text` as it is to build log `log_id` (the caller stamps and
  /// joins lines); a log that does not exist is left so.
  vorn::Error AppendBuildLog(std::string_view log_id, std::string_view text);
  vorn::Result<std::optional<std::string>> BuildLogText(
      std::string_view log_id);

  // Instances and run logs.

  /// The instances of `app` with an index in [first, last], ordered by idx.
  vorn::Result<std::vector<InstanceRow>> Instances(std::string_view app,
                                                   int64_t first, int64_t last);
  /// The instances of every application in `state`, ordered by app, idx.
  vorn::Result<std::vector<InstanceRow>> InstancesInState(
      std::string_view state);
  vorn::Result<int64_t> InstanceCount(std::string_view app);
  /// Writes the state, error and started_at of each of `statuses` (and
  /// its flavor, unless empty), in one transaction; rows that are gone are
  /// left so. Never the version: that is the owner's (SetInstanceVersion).
  vorn::Error SetInstanceStatuses(const std::vector<InstanceStatus>& statuses);
  /// Sets the version of the instances of `app` with an index in
  /// [first, last], in one transaction.
  vorn::Error SetInstanceVersion(std::string_view app, int64_t first,
                                 int64_t last, int64_t version);
  /// Makes indexes 1..n the instances of `app`: creates those above the
  /// highest one there (state "Starting", `version`, `flavor`, started and
  /// created `now`) and removes those above `n`, in one transaction.
  vorn::Result<ResizeOutcome> ResizeInstances(std::string_view app, int64_t n,
                                              int64_t version,
                                              std::string_view flavor,
                                              int64_t now);
  /// Appends `lines` in their order, in one transaction.
  vorn::Error AppendRunLogs(const std::vector<RunLogEntry>& lines);
  /// The lines of `app` stamped in [from, to), ordered as appended.
  vorn::Result<std::vector<RunLogLine>> RunLog(std::string_view app,
                                               int64_t from, int64_t to);
  /// The last `n` lines of `app`, oldest first.
  vorn::Result<std::vector<RunLogLine>> RunLogTail(std::string_view app,
                                                   int64_t n);
  /// Drops the oldest lines of instance `idx` of `app` until the text of
  /// its lines sums to at most `keep_bytes`.
  vorn::Error TrimRunLog(std::string_view app, int64_t idx, int64_t keep_bytes);
  /// What the text of the lines of instance `idx` of `app` adds up to, in
  /// bytes.
  vorn::Result<int64_t> RunLogBytes(std::string_view app, int64_t idx);
  /// Drops the oldest lines of instance `idx` of `app` until their text adds
  /// up to at least `bytes` (or none is left); what it dropped, in bytes.
  /// Reads only the lines it drops, however long the log is.
  vorn::Result<int64_t> DropOldestRunLog(std::string_view app, int64_t idx,
                                         int64_t bytes);
  /// Drops every line stamped before `ts`.
  vorn::Error PruneRunLogBefore(int64_t ts);

  // Access keys. AddAccount also stores the account's first pair here;
  // signatures are checked against this table only.

  /// Stores key pair `k` for account `k.uid`; an access key already taken
  /// (by any account, revoked or not) is an error.
  vorn::Error AddKey(const KeyRow& k);
  /// The key pairs of `uid`, revoked ones included, oldest first.
  vorn::Result<std::vector<KeyRow>> KeysOf(uint32_t uid);
  /// The pair of `access_key` unless it is revoked or unknown.
  vorn::Result<std::optional<KeyRow>> ActiveKey(std::string_view access_key);
  /// Whether `access_key` is, or was, an access key of any account.
  vorn::Result<bool> KnownAccessKey(std::string_view access_key);
  /// Revokes `access_key` of account `uid`: true when it was that account's
  /// and not yet revoked, false (nothing changed) otherwise.
  vorn::Result<bool> RevokeKey(uint32_t uid, std::string_view access_key);
  /// The account of an e-mail address (with its password's hash, for a
  /// sign-in to check).
  vorn::Result<std::optional<AccountRow>> AccountByEmail(
      std::string_view email);

  /// The run-log lines of `app` numbered above `after`, oldest first; of
  /// more than `limit` such lines only the newest `limit`. `after` 0 gives
  /// the tail.
  vorn::Result<std::vector<NumberedRunLogLine>> RunLogAfter(
      std::string_view app, int64_t after, int64_t limit);

 private:
  friend class StoreLease;

  /// Connections open at once, at most; a method that finds them all in
  /// use waits for one.
  static constexpr size_t kMaxConnections = 64;

  Store(std::string dir, std::string file);

  /// A connection of the pool for the calling thread alone: an idle one, a
  /// new one while fewer than kMaxConnections are open, else the first one
  /// given back. Never fails: the store always has at least one.
  std::unique_ptr<StoreConnection> Take();
  void Give(std::unique_ptr<StoreConnection> conn);

  /// Runs `body` on one connection inside BEGIN IMMEDIATE ... COMMIT; an
  /// error from `body` (or from SQLite) rolls everything back.
  vorn::Error Transaction(
      const std::function<vorn::Error(StoreConnection&)>& body);

  const std::string dir_;
  const std::string file_;
  friend class StoreLease;
  std::atomic<uint64_t> generation_{0};
  std::mutex pool_mu_;  // guards the two below; held for no statement
  std::condition_variable given_back_;
  std::vector<std::unique_ptr<StoreConnection>> idle_;
  size_t open_ = 0;  // connections idle or in use
};

}  // namespace vorn::local
