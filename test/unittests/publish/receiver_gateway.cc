/*
 * Translates between HTTP requests of a publisher and framed requests to a receiver loop, which
 * runs on a thread of this process behind two pipes. The constructor writes the receiver's files,
 * then opens the pipes, starts the thread and last the HTTP server; the destructor goes the other
 * way. Handle takes the lock, records the request and picks a handler by method and path. A lease
 * token from Acquire is what SubmitPayload, Commit and Drop look up in leases_, so a publisher has
 * to acquire before anything else succeeds.
 */
#include "test/unittests/publish/receiver_gateway.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/receiver/reactor.h"
#include "kelvo/reflog.h"
#include "kelvo/statistics_database.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

const char kFileScheme[] = "file://";

bool CopyFile(const std::string &from, const std::string &to) {
  const int fd = open(from.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string content;
  const bool read = SafeReadToString(fd, &content);
  close(fd);
  return read && SafeWriteToFile(content, to, 0600);
}

// HTTP field names are case-insensitive, hence strcasecmp. The first match wins, and a missing
// header reads as an empty string.
std::string Header(const HTTPRequest &request, const std::string &key) {
  for (unsigned i = 0; i < request.headers.size(); ++i) {
    if (strcasecmp(request.headers[i].first.c_str(), key.c_str()) == 0)
      return request.headers[i].second;
  }
  return "";
}

// A missing document, invalid JSON and an absent member all give an empty string, so callers need
// just one check.
std::string StringMember(const JsonDocument *doc, const std::string &name) {
  std::string value;
  if (doc == NULL || !doc->IsValid() ||
      !JsonDocument::GetFromJSON(doc->root(), name, &value)) {
    return "";
  }
  return value;
}

std::string Status(const std::string &status) {
  JsonStringGenerator reply;
  reply.Add("status", status);
  return reply.GenerateString();
}

}  // anonymous namespace

ReceiverGateway::ReceiverGateway(int port, const SettingsPublisher &repository)
    : roots_("receiver_gateway"),
      receiver_thread_(),
      receiver_running_(false),
      valid_(false) {
  // -1 marks an end that was never opened. The constructor can return early, and the destructor
  // then closes just what exists.
  to_receiver_[0] = to_receiver_[1] = -1;
  from_receiver_[0] = from_receiver_[1] = -1;
  if (!roots_.IsValid() || !SetUpReceiver(repository)) return;
  if (pipe(to_receiver_) != 0 || pipe(from_receiver_) != 0) return;
  if (pthread_create(&receiver_thread_, NULL, RunReceiver, this) != 0) return;
  receiver_running_ = true;

  // Comes last because a request may arrive as soon as the server starts, and its handler needs
  // the pipes and a running receiver.
  server_ = new MockHTTPServer(port);
  server_->SetResponseCallback(Handle, this);
  valid_ = server_->Start();
}

ReceiverGateway::~ReceiverGateway() {
  // The server goes first, so that no handler is still talking over the pipes when the quit
  // request is sent.
  if (server_.IsValid()) server_->Stop();
  server_.Destroy();
  // Without the thread nobody would answer, and ReadReply would wait on an open pipe. With it, the
  // reply is read and the thread joined before its descriptors are closed.
  if (receiver_running_) {
    std::string reply;
    receiver::Reactor::WriteRequest(to_receiver_[1], receiver::Reactor::kQuit,
                                    "");
    receiver::Reactor::ReadReply(from_receiver_[0], &reply);
    pthread_join(receiver_thread_, NULL);
  }
  for (unsigned i = 0; i < 2; ++i) {
    if (to_receiver_[i] >= 0) close(to_receiver_[i]);
    if (from_receiver_[i] >= 0) close(from_receiver_[i]);
  }
}

bool ReceiverGateway::SetUpReceiver(const SettingsPublisher &repository) {
  const std::string name = repository.fqrn();
  const std::string url = repository.url();
  if (!HasPrefix(url, kFileScheme, false)) return false;
  const std::string storage_dir = url.substr(strlen(kFileScheme));

  ReceiverRoots::Settings conf = ReceiverRoots::Without(
      ReceiverRoots::CompleteSettings(url, repository.storage().GetLocator()),
      "KELVO_HASH_ALGORITHM");
  // The suffix of the algorithm is its configuration name; SHA-1 has none.
  const std::string algorithm_id =
      shash::kAlgorithmIds[repository.transaction().hash_algorithm()];
  conf.push_back(std::make_pair(
      "KELVO_HASH_ALGORITHM",
      algorithm_id.empty() ? std::string("sha1") : algorithm_id.substr(1)));
  if (!roots_.WriteServerConf(name, conf)) return false;

  const std::string keys = StatisticsDatabase::KeysDir();
  const SettingsKeychain &keychain = repository.keychain();
  if (!MkdirDeep(keys, 0700) ||
      !CopyFile(keychain.master_public_key_path(), keys + "/" + name + ".pub") ||
      !CopyFile(keychain.certificate_path(), keys + "/" + name + ".crt") ||
      !CopyFile(keychain.private_key_path(), keys + "/" + name + ".key")) {
    return false;
  }

  // What a receiver keeps of a repository it publishes: the pending-change
  // file and the checksum of the reflog in the storage.
  const std::string spool = StatisticsDatabase::SpoolDir() + "/" + name;
  shash::Any reflog_hash(repository.transaction().hash_algorithm());
  return MkdirDeep(spool, 0700) &&
         SafeWriteToFile("", spool + "/client.local", 0600) &&
         manifest::Reflog::HashDatabase(storage_dir + "/.kelvoreflog",
                                        &reflog_hash) &&
         manifest::Reflog::WriteChecksum(spool + "/reflog.chksum",
                                         reflog_hash);
}

// The reactor gets the read end of one pipe and the write end of the other; AskReceiver and the
// destructor use the opposite ends. Run returns once the destructor has sent kQuit, which lets
// pthread_join finish.
void *ReceiverGateway::RunReceiver(void *data) {
  ReceiverGateway *self = static_cast<ReceiverGateway *>(data);
  receiver::Reactor reactor(self->to_receiver_[0], self->from_receiver_[1]);
  reactor.Run();
  return NULL;
}

// Returns a copy made under the lock, since Handle may append while a test looks at the list.
std::vector<std::string> ReceiverGateway::requests() {
  MutexLockGuard guard(&lock_);
  return requests_;
}

size_t ReceiverGateway::open_leases() {
  MutexLockGuard guard(&lock_);
  return leases_.size();
}

void ReceiverGateway::RefusePayload(unsigned n) {
  MutexLockGuard guard(&lock_);
  refuse_countdown_ = n;
}

// Handlers call this with lock_ held, so one request and its reply are finished before the next
// begins and replies cannot be mixed up. The extra bytes go after the framed request and are not
// part of its body; the receiver has to learn their meaning from the request itself.
std::string ReceiverGateway::AskReceiver(int request, const std::string &body,
                                         const std::string &extra) {
  std::string reply;
  if (!receiver::Reactor::WriteRequest(
          to_receiver_[1], static_cast<receiver::Reactor::Request>(request),
          body) ||
      !SafeWrite(to_receiver_[1], extra.data(), extra.size()) ||
      !receiver::Reactor::ReadReply(from_receiver_[0], &reply)) {
    return "";
  }
  return reply;
}

// The lock is held for the whole request, including the wait for the receiver, so requests() and
// open_leases() block until the answer is complete.
HTTPResponse ReceiverGateway::Handle(const HTTPRequest &request, void *data) {
  ReceiverGateway *self = static_cast<ReceiverGateway *>(data);
  MutexLockGuard guard(&self->lock_);
  // Recorded before it is examined, so unknown paths and refused requests show up in requests() as
  // well.
  self->requests_.push_back(request.method + " " + request.path);

  const std::string leases = "/api/v1/leases";
  HTTPResponse response;
  response.AddHeader("Content-Type", "application/json");
  if (request.method == "POST" && request.path == leases) {
    response.body = self->Acquire(request);
  } else if (request.method == "POST" && request.path == "/api/v1/payloads") {
    response.body = self->SubmitPayload(request);
  } else if (HasPrefix(request.path, leases + "/", false)) {
    // What follows "/api/v1/leases/" is the token: the prefix has 14 characters, so the token
    // starts at offset 15.
    const std::string token = request.path.substr(leases.size() + 1);
    if (request.method == "POST") {
      response.body = self->Commit(token, request);
    } else if (request.method == "DELETE") {
      response.body = self->Drop(token);
    }
  }
  // An empty body stands for an unknown route, a request that a handler could not use, or a
  // receiver that gave no answer. Refusals within the protocol, such as "path_busy" or
  // "invalid_token", carry a body and do not become a 400.
  if (response.body.empty()) {
    response.code = 400;
    response.reason = "Bad Request";
    response.body = Status("error");
  }
  return response;
}

std::string ReceiverGateway::Acquire(const HTTPRequest &request) {
  UniquePtr<JsonDocument> doc(JsonDocument::Create(request.body));
  const std::string path = StringMember(doc.weak_ref(), "path");
  if (path.empty()) return "";
  for (std::map<std::string, std::string>::const_iterator i = leases_.begin();
       i != leases_.end(); ++i) {
    if (i->second == path) {
      JsonStringGenerator busy;
      busy.Add("status", "path_busy");
      // A constant: leases_ stores no times, so a lease stays until it is committed or dropped.
      busy.Add("time_remaining", 600);
      return busy.GenerateString();
    }
  }

  JsonStringGenerator token_request;
  token_request.Add("key_id", "kobalt");
  token_request.Add("path", path);
  token_request.Add("max_lease_time", 600);
  UniquePtr<JsonDocument> token_reply(JsonDocument::Create(
      AskReceiver(receiver::Reactor::kGenerateToken,
                  token_request.GenerateString(), "")));
  const std::string token = StringMember(token_reply.weak_ref(), "token");
  if (token.empty()) return "";
  // Stored only once the receiver has supplied a token, so a failed request leaves the path free.
  // Tokens are never empty here, which is why a request without a token finds no lease.
  leases_[token] = path;

  JsonStringGenerator reply;
  reply.Add("status", "ok");
  reply.Add("session_token", token);
  return reply.GenerateString();
}

// The body is a JSON message followed directly by the binary pack, and the Message-Size header
// tells where one ends. With a size of 120 and a body of 1000 bytes, the first 120 are parsed and
// the other 880 go to the receiver unchanged.
std::string ReceiverGateway::SubmitPayload(const HTTPRequest &request) {
  const uint64_t json_size = String2Uint64(Header(request, "Message-Size"));
  if (json_size == 0 || json_size > request.body.size()) return "";
  UniquePtr<JsonDocument> doc(
      JsonDocument::Create(request.body.substr(0, json_size)));
  const std::map<std::string, std::string>::const_iterator lease =
      leases_.find(StringMember(doc.weak_ref(), "session_token"));
  if (lease == leases_.end()) return Status("invalid_token");
  // After RefusePayload(3) the counter goes 3, 2, 1 over two payloads that pass, and the third
  // brings it to 0 and is refused. The first test keeps a counter at 0 from wrapping around.
  // Payloads with an unknown token are turned away earlier and do not count.
  if (refuse_countdown_ > 0 && --refuse_countdown_ == 0) {
    JsonStringGenerator refusal;
    refusal.Add("status", "error");
    refusal.Add("reason", "other_error");
    return refusal.GenerateString();
  }

  JsonStringGenerator submit;
  submit.Add("path", lease->second);
  submit.Add("digest", StringMember(doc.weak_ref(), "payload_digest"));
  // The publisher sends this size as a JSON string, while the receiver is given a number.
  submit.Add("header_size", static_cast<int64_t>(String2Uint64(
                                StringMember(doc.weak_ref(), "header_size"))));
  return AskReceiver(receiver::Reactor::kSubmitPayload,
                     submit.GenerateString(), request.body.substr(json_size));
}

// The lease path comes from leases_ and not from the publisher's message. Members absent from the
// message are passed on as empty strings.
std::string ReceiverGateway::Commit(const std::string &token,
                                    const HTTPRequest &request) {
  const std::map<std::string, std::string>::iterator lease =
      leases_.find(token);
  if (lease == leases_.end()) return Status("invalid_token");
  UniquePtr<JsonDocument> doc(JsonDocument::Create(request.body));
  JsonStringGenerator commit;
  commit.Add("lease_path", lease->second);
  commit.Add("old_root_hash", StringMember(doc.weak_ref(), "old_root_hash"));
  commit.Add("new_root_hash", StringMember(doc.weak_ref(), "new_root_hash"));
  commit.Add("tag_name", StringMember(doc.weak_ref(), "tag_name"));
  commit.Add("tag_description",
             StringMember(doc.weak_ref(), "tag_description"));
  const std::string reply =
      AskReceiver(receiver::Reactor::kCommit, commit.GenerateString(), "");
  // A committed lease is over, whatever the receiver made of it.
  leases_.erase(lease);
  return reply;
}

std::string ReceiverGateway::Drop(const std::string &token) {
  // erase returns the number of entries removed, so dropping the same token twice gives
  // "invalid_token" the second time.
  if (leases_.erase(token) == 0) return Status("invalid_token");
  return Status("ok");
}

}  // namespace publish
