/*
 * Lets one launcher run per user session and data folder, using a named mutex as the claim. The
 * claim first works out the user's SID, builds a security descriptor from it, and creates a mutex
 * whose name is derived from the identifier and folder. If the name is new, the caller gets the
 * mutex handle. If it exists, the mutex's owner and then the window's process are checked against
 * the same SID before that window is brought forward. Failures return a reason instead.
 */
#include "single_instance_win32.hpp"

// After <windows.h>:
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "wrenpatch/win32_text.hpp"

namespace shell {

namespace {

// While the other launcher is starting, its mutex exists before its window does.
constexpr std::chrono::milliseconds kWindowPatience{1'500};

using wrenpatch::win32::error_text;

// The SID of the user a process runs as (this one when `process` is the current process).
std::vector<unsigned char> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // The first call passes no buffer and only fetches the needed size; a size still at 0 skips the
  // second call and leaves the result empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID pointer leads into `buffer`, so the bytes are copied out to outlive it.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = GetLengthSid(user);
    sid.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + length);
  }
  CloseHandle(token);
  return sid;
}

// An empty `a` or a null `b` yields false, so an unknown user never counts as a match.
bool same_sid(const std::vector<unsigned char>& a, const void* b) {
  PSID other = const_cast<void*>(b);
  return !a.empty() && other != nullptr && IsValidSid(other) &&
         EqualSid(const_cast<unsigned char*>(a.data()), other);
}

// The folder as one spelling: absolute, `.` and `..` resolved, links of the existing part
// followed, lower-cased (Windows compares paths without case).
std::wstring canonical_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
  // When links can't be resolved, the key falls back to a purely textual clean-up of the absolute
  // path.
  if (ec) p = std::filesystem::absolute(folder, ec).lexically_normal();
  std::wstring text = p.wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  // With this and the lower-casing below, `C:/Data/App/` and `c:\data\app` both end as
  // `c:\data\app` and so share one mutex name.
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The window of the running launcher, when a process of this user owns it.
HWND own_window(const wchar_t* window_class, const std::vector<unsigned char>& user) {
  HWND window = FindWindowW(window_class, nullptr);
  if (window == nullptr) return nullptr;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // If the window vanished after it was found, `pid` stays 0 and opening fails, which reads as no
  // window.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return nullptr;
  const std::vector<unsigned char> owner = process_user(process);
  CloseHandle(process);
  return !owner.empty() && same_sid(user, owner.data()) ? window : nullptr;
}

}  // namespace

std::wstring instance_mutex_name(std::string_view identifier, const std::filesystem::path& data_dir) {
  // FNV-1a over the key's UTF-16 units: a short, stable name (kernel object names are limited).
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const wchar_t c : canonical_key(data_dir)) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 0x100000001b3ULL;
  }
  // Sixteen zero-padded hex digits plus the terminator.
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  // `Local\` keeps the name within the current logon session. The identifier is widened char by
  // char, which suits ASCII only.
  return L"Local\\" + std::wstring(identifier.begin(), identifier.end()) + L".instance." + hex;
}

InstanceClaim claim_single_instance(std::string_view identifier,
                                    const std::filesystem::path& data_dir,
                                    const wchar_t* window_class) {
  InstanceClaim claim;
  const std::vector<unsigned char> user = process_user(GetCurrentProcess());
  LPWSTR sid_text = nullptr;
  if (user.empty() || !ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &sid_text)) {
    claim.reason = "the user of this process is unknown: " + error_text(GetLastError());
    return claim;
  }
  // Owned by this user, and only this user may open it.
  const std::wstring sddl =
      std::wstring(L"O:") + sid_text + L"D:P(A;;GA;;;" + sid_text + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    claim.reason = "the claim's access list could not be made: " + error_text(GetLastError());
    return claim;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring name = instance_mutex_name(identifier, data_dir);
  // Existence of the name is the claim, so the mutex is never locked (FALSE). The name lasts as
  // long as a handle is open, so the winner must keep its handle. For an existing mutex the
  // descriptor is ignored, hence the owner check further down.
  HANDLE mutex = CreateMutexW(&attributes, FALSE, name.c_str());
  // Read at once, since LocalFree could overwrite the last error.
  const DWORD created = GetLastError();
  LocalFree(descriptor);
  if (mutex == nullptr) {
    claim.reason = "the claim is held by someone else: " + error_text(created);
    return claim;
  }
  if (created != ERROR_ALREADY_EXISTS) {
    claim.outcome = InstanceClaim::Outcome::claimed;
    claim.mutex = mutex;
    return claim;
  }

  // The name exists: it must be this user's own launcher.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR existing = nullptr;
  const DWORD read = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &existing);
  // `owner` points into `existing`, so the comparison has to come before the free.
  const bool ours = read == ERROR_SUCCESS && same_sid(user, owner);
  if (existing != nullptr) LocalFree(existing);
  // Closed on every path from here, so this process doesn't keep the name alive after the other
  // launcher exits.
  CloseHandle(mutex);
  if (!ours) {
    claim.reason = read == ERROR_SUCCESS ? "the claim is held by another user"
                                         : "the claim's owner is unknown: " + error_text(read);
    return claim;
  }
  // The lookup runs before the deadline test, so it happens at least once, then about every 50 ms,
  // roughly 30 tries in 1,500 ms.
  const auto deadline = std::chrono::steady_clock::now() + kWindowPatience;
  HWND window = nullptr;
  while ((window = own_window(window_class, user)) == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (window == nullptr) {
    claim.reason = "the running launcher has no window to bring to the front";
    return claim;
  }
  // Bringing a minimised window to the foreground doesn't restore it, so that is done first.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  claim.outcome = InstanceClaim::Outcome::other_instance;
  return claim;
}

}  // namespace shell
