// What keeps the single instance to its user on Windows: names of the user's own, and a pipe
// that nobody else may open.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qyn/base/wide_text.hpp"
#include "qyn/os/single_instance.hpp"

namespace qyn::os {
namespace {

/// The SID of this process's user, copied out of its token's information, which points into
/// itself.
std::vector<BYTE> user_of_this_process() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!read) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    return {bytes, bytes + ::GetLengthSid(sid)};
}

PSID sid_of(std::vector<BYTE>& sid) {
    return sid.data();
}

std::string text_of(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::string result = narrow(text);
    ::LocalFree(text);
    return result;
}

TEST(SingleInstanceOnWindows, ThePipeIsNamedAfterTheUserAndOnlyTheUserMayOpenIt) {
    auto user = user_of_this_process();
    ASSERT_FALSE(user.empty());
    const std::string identifier = "app.qyn.test-dacl-" + std::to_string(::GetCurrentProcessId());
    auto opened = SingleInstance::open(identifier, "qyn-test");
    ASSERT_TRUE(opened) << opened.error();
    SingleInstance& running = opened.value();
    const auto claimed = running.claim({{"qyn-test"}, "/", ""});
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed.value(), SingleInstance::Claim::first);

    const std::string& address = running.address();
    EXPECT_EQ(address.rfind("\\\\.\\pipe\\", 0), 0u) << address;
    EXPECT_NE(address.find(identifier), std::string::npos) << address;
    EXPECT_NE(address.find(text_of(sid_of(user))), std::string::npos) << address;

    // Read as a client would see it: the pipe's access list holds this user alone.
    HANDLE pipe =
        ::CreateFileW(widen(address).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &descriptor);
    ::CloseHandle(pipe);
    ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "no access list: everyone may open the pipe";
    EXPECT_EQ(dacl->AceCount, 1);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &entry));
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), sid_of(user)))
            << text_of(const_cast<DWORD*>(&ace->SidStart)) << " for " << text_of(sid_of(user));
    }
    ::LocalFree(descriptor);
}

}  // namespace
}  // namespace qyn::os
