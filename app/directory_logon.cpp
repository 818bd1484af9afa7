#include "app/directory_logon.h"

#include <security/pam_appl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

namespace vardex {

using tarkun::TSQLLog;

namespace {

const char kSystemPamDir[] = "/etc/pam.d";
// More prompts than a password stack asks for means the stack wants something we cannot give.
constexpr int kMaxPrompts = 3;

bool PlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

struct TConversation {
  const std::string* Password;
  int Prompts = 0;
};

void FreeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i)
    if (replies[i].resp) {
      std::memset(replies[i].resp, 0, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  std::free(replies);
}

// Answers hidden prompts with the password and nothing else: an echoed prompt would ask for a
// text we do not have (a user name, a token), and an information or error message usually means
// the stack wants an interactive step (a password change) that a web logon cannot take.
extern "C" int Converse(int count, const pam_message** messages, pam_response** replies,
                        void* data) {
  auto* conversation = static_cast<TConversation*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !replies) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    // Linux-PAM passes an array of pointers (other systems a pointer to an array).
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF || ++conversation->Prompts > kMaxPrompts) {
      FreeReplies(answers, count);
      return PAM_CONV_ERR;
    }
    answers[i].resp = strdup(conversation->Password->c_str());
    if (!answers[i].resp) {
      FreeReplies(answers, count);
      return PAM_BUF_ERR;
    }
  }
  *replies = answers;
  return PAM_SUCCESS;
}

}  // namespace

TDirectoryLogon::TDirectoryLogon(TDirectoryLogonOptions options)
    : fOptions(std::move(options)),
      fConfDir(fOptions.ConfDir.empty() ? std::string(kSystemPamDir) : fOptions.ConfDir) {}

std::string TDirectoryLogon::ServiceName(std::string_view domain) {
  if (domain.empty() || domain.size() > 64 || domain[0] == '.' || domain[0] == '-') return {};
  std::string name;
  for (char c : domain) {
    if (!PlainNameChar(c)) return {};
    name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return name;
}

bool TDirectoryLogon::ValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 20 || user[0] == '-') return false;
  for (char c : user)
    if (!PlainNameChar(c)) return false;
  return true;
}

int TDirectoryLogon::Running() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fRunning;
}

int TDirectoryLogon::Waiting() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fWaiting;
}

bool TDirectoryLogon::Acquire() {
  std::unique_lock<std::mutex> guard(fLock);
  ++fWaiting;
  const bool got = fSlotFreed.wait_for(guard, std::chrono::milliseconds(fOptions.SlotWaitMs),
                                       [this] { return fRunning < fOptions.MaxChecks; });
  --fWaiting;
  if (got) ++fRunning;
  return got;
}

void TDirectoryLogon::Release() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    --fRunning;
  }
  fSlotFreed.notify_one();
}

bool TDirectoryLogon::Check(std::string_view service, std::string_view user,
                            std::string_view password) {
  const std::string serviceName = ServiceName(service);
  if (serviceName.empty()) {
    TSQLLog::Add()->Log(tarkun::sllError, "Directory logon: the domain % is not a PAM service name",
                        service);
    return false;
  }
  if (!ValidUserName(user)) {
    TSQLLog::Add()->Log(tarkun::sllDebug, "Directory logon refused: user name % is not plain",
                        user);
    return false;
  }
  if (password.empty()) {
    TSQLLog::Add()->Log(tarkun::sllDebug, "Directory logon refused for %: empty password", user);
    return false;
  }
  // Without its own file PAM would run the folder's "other" stack, which on most systems
  // accepts any local account: a missing service is a refusal, never a fallback.
  const std::string serviceFile = fConfDir + "/" + serviceName;
  struct stat info;
  if (stat(serviceFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    TSQLLog::Add()->Log(tarkun::sllError, "Directory logon: PAM service file % is missing",
                        serviceFile);
    return false;
  }
  if (!Acquire()) {
    TSQLLog::Add()->Log(tarkun::sllError, "Directory logon for %: no free slot (% running)", user,
                        fOptions.MaxChecks);
    return false;
  }
  std::string secret(password);
  bool accepted = false;
  try {
    accepted = RunPam(serviceName, std::string(user), secret);
  } catch (...) {
    accepted = false;
  }
  std::memset(secret.data(), 0, secret.size());
  Release();
  return accepted;
}

bool TDirectoryLogon::RunPam(const std::string& service, const std::string& user,
                             const std::string& password) {
  TConversation conversation{&password};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* handle = nullptr;
  int status = fOptions.ConfDir.empty() ? pam_start(service.c_str(), user.c_str(), &conv, &handle)
                                        : pam_start_confdir(service.c_str(), user.c_str(), &conv,
                                                            fOptions.ConfDir.c_str(), &handle);
  if (status != PAM_SUCCESS || !handle) {
    TSQLLog::Add()->Log(tarkun::sllError, "Directory logon: pam_start(%) failed (%)", service,
                        status);
    if (handle) pam_end(handle, status);
    return false;
  }
  const char* step = "pam_authenticate";
  status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) {
    step = "pam_acct_mgmt";
    status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  }
  bool accepted = status == PAM_SUCCESS;
  if (accepted) {
    // A module may map the name to another account; the rights we grant are for the name given.
    const void* item = nullptr;
    if (pam_get_item(handle, PAM_USER, &item) != PAM_SUCCESS || !item ||
        user != static_cast<const char*>(item)) {
      TSQLLog::Add()->Log(tarkun::sllError, "Directory logon for %: PAM answered for another user",
                          user);
      accepted = false;
    }
  } else {
    TSQLLog::Add()->Log(tarkun::sllDebug, "Directory logon for % refused by % (%)", user, step,
                        pam_strerror(handle, status));
  }
  pam_end(handle, status);
  return accepted;
}

}  // namespace vardex
