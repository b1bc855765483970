// The dynamic interfaces of the installed libraries: libzelvoIpc.so exports what a host links
// against and nothing of the JSON library or of test code, libzelvoHost.so the host runtime
// services (CSimpleSerialization among them) and not their internals, libzelvoIpcClient.so
// CIpcClient and not the state behind it, libzelvoTransport.so the server class and its log
// callbacks and not its parts; the SONAME carries a version.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#if !defined(ZELVO_IPC_LIBRARY) || !defined(ZELVO_HOST_LIBRARY) || \
    !defined(ZELVO_CLIENT_LIBRARY) || !defined(ZELVO_TRANSPORT_LIBRARY)
#error \
    "ZELVO_IPC_LIBRARY, ZELVO_HOST_LIBRARY and ZELVO_CLIENT_LIBRARY must name the built libraries"
#endif

namespace {

// Runs a fixed command over the library path chosen at build time; the lines it printed.
std::vector<std::string> RunLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    std::string line;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    pclose(pipe);
    return lines;
}

// Demangled names of the defined dynamic symbols ("<address> <kind> <name>").
std::vector<std::string> ExportedNames(const std::string& library = ZELVO_IPC_LIBRARY) {
    std::vector<std::string> names;
    for (const std::string& line :
         RunLines("nm -D --defined-only -C '" + library + "' 2>/dev/null")) {
        const size_t first = line.find(' ');
        if (first == std::string::npos) continue;
        const size_t second = line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        names.push_back(line.substr(second + 1));
    }
    return names;
}

// The entity a symbol belongs to: the name before its parameter list, without the
// "vtable for " kind of prefix. A symbol of a rapidjson type or of a standard template
// instantiated on one mentions rapidjson here; our functions that take a rapidjson
// parameter do not.
std::string Owner(const std::string& name) {
    static const char* const kPrefixes[] = {"vtable for ",        "typeinfo for ",
                                            "typeinfo name for ", "guard variable for ",
                                            "VTT for ",           "construction vtable for "};
    std::string owner = name;
    for (const char* prefix : kPrefixes) {
        const std::string p = prefix;
        if (owner.compare(0, p.size(), p) == 0) owner = owner.substr(p.size());
    }
    return owner.substr(0, owner.find('('));
}

int CountStartingWith(const std::vector<std::string>& names, const std::string& prefix) {
    int n = 0;
    for (const std::string& name : names) n += name.compare(0, prefix.size(), prefix) == 0;
    return n;
}

class LibrarySymbols : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_names = ExportedNames(); }
    static std::vector<std::string> s_names;
};
std::vector<std::string> LibrarySymbols::s_names;

TEST_F(LibrarySymbols, ExternalInterfaceIsExported) {
    ASSERT_FALSE(s_names.empty()) << "nm gave nothing for " << ZELVO_IPC_LIBRARY;
    struct Expected {
        const char* prefix;
        int atLeast;  // overloads and constructor/destructor variants
    };
    const std::vector<Expected> expected = {
        {"CIpc::CIpc()", 1},
        {"CIpc::~CIpc()", 1},
        {"CIpc::StartIPCServer()", 1},
        {"CIpc::StopIPCServer()", 1},
        {"CIpc::IsClientEmpty()", 1},
        {"CIpc::SendIpcMsg(", 2},
        {"CIpc::BroadcastIpcMsg(", 1},
        {"CIpc::WriteToClient(", 2},
        {"CIpc::RegVirtualClient(", 1},
        {"CIpc::UnRegVirtualClient(", 1},
        {"CIpc::RegClientMsg(", 1},
        {"vtable for CIpc", 1},
        {"typeinfo for CIpc", 1},
        {"vtable for CIpcClientPriIntf", 1},
        {"typeinfo for CIpcClientPriIntf", 1},
        {"CSingleton<CIpcPrivate>::m_pInstance", 1},
        {"CSingleton<CIpcPrivate>::m_nRef", 1},
        // The broker must read the host's monitor slot, not a private copy of it.
        {"CSingleton<CMonitor>::m_pInstance", 1},
        {"IpcIntfInitServer(", 1},
        {"IpcIntfServerListen(", 1},
        {"IpcIntfServerSendData(", 1},
        {"IpcIntfServerSendShared(", 1},
        {"IpcIntfServerSendSharedAll(", 1},
        {"IpcIntfShutdownServer(", 1},
        {"IpcIntfFreeServer(", 1},
        {"IpcLinuxInitServer(", 1},
        {"IpcLinuxServerListen(", 1},
        {"IpcLinuxServerSendData(", 1},
        {"IpcLinuxShutdownServer(", 1},
        {"IpcLinuxFreeServer(", 1},
        {"gpIpcSvr", 1},
        {"GetZelvoDir[abi:cxx11]()", 1},
        {"LogMsgForIpc(char const*)", 1},
        {"SerializeIpcMsg(", 1},
        {"SerializeIpcMsgAsNetFormat(", 1},
        {"ParseIpcDataEx(", 1},
        {"CJsonHelper::GetStringByKey(", 1},
        {"SetUnion(", 1},
        {"SetDiff(", 1},
        {"IsMatch(", 1},
        {"InsertNoZeroException(", 1},
    };
    for (const Expected& e : expected) {
        EXPECT_GE(CountStartingWith(s_names, e.prefix), e.atLeast) << e.prefix;
    }
}

TEST_F(LibrarySymbols, InternalsStayHidden) {
    ASSERT_FALSE(s_names.empty());
    for (const std::string& name : s_names) {
        const std::string owner = Owner(name);
        EXPECT_EQ(owner.find("rapidjson::"), std::string::npos) << name;
        EXPECT_EQ(owner.find("testing::"), std::string::npos) << name;
        EXPECT_EQ(owner.find("fakeipc::"), std::string::npos) << name;
        EXPECT_EQ(name.find("LogMsgForIpcServer"), std::string::npos) << name;
        EXPECT_EQ(name.find("IpcRegisterServerLogBridge"), std::string::npos) << name;
        // The key/value block is the host runtime's; the broker has no copy of its own.
        EXPECT_NE(owner, "CSimpleSerialization::Deserialization") << name;
    }
}

TEST(HostRuntimeSymbols, ServicesExportedInternalsHidden) {
    const std::vector<std::string> names = ExportedNames(ZELVO_HOST_LIBRARY);
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << ZELVO_HOST_LIBRARY;
    for (const char* prefix : {
             "CSimpleSerialization::Deserialization(",
             "CSimpleSerialization::GetString(",
             "CSimpleSerialization::GetMemberForInteger(",
             "CSimpleSerialization::AddString(",
             "CSimpleSerialization::AddInteger(",
             "CSimpleSerialization::Serialization",
             "ovx::CLogMessage::log(",
             "ovx::CLogMessage::WriteLogMessage(",
             "ovx::CThreadUtil::startThread(",
             "ovx::CStringUtil::IntToString",
             "ovx::CDirCom::absolutePath",
             "ovx::CToolUtil::GetApplicationDirPath",
             "CMonitor::IsResourceLimited(",
             "CMtIntf::AddExceptonInfo(",
             "COnlineClientConf::CalcMaxCountWithQueueSizeRatio(",
             "CSingleton<CMonitor>::m_pInstance",
         }) {
        EXPECT_GE(CountStartingWith(names, prefix), 1) << prefix;
    }
    for (const std::string& name : names) {
        EXPECT_EQ(name.find("CLogMessage::Impl"), std::string::npos) << name;
    }
}

TEST(TransportLibrarySymbols, ServerExportedItsPartsHidden) {
    const std::vector<std::string> names = ExportedNames(ZELVO_TRANSPORT_LIBRARY);
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << ZELVO_TRANSPORT_LIBRARY;
    for (const char* prefix :
         {"CLinuxIpcServer::CLinuxIpcServer()", "CLinuxIpcServer::Init(",
          "CLinuxIpcServer::Listen(", "CLinuxIpcServer::WriteData(", "CLinuxIpcServer::ShutDown()",
          "SetServerLogCallback(", "CNamePolicy::Load(", "MakeNameAdmitter"}) {
        EXPECT_GE(CountStartingWith(names, prefix), 1) << prefix;
    }
    for (const std::string& name : names) {
        const std::string owner = Owner(name);
        // The server's parts live in namespace ipcserver (connections, loops, codec).
        EXPECT_EQ(owner.find("ipcserver::"), std::string::npos) << name;
        EXPECT_EQ(owner.find("CLinuxIpcServer::Impl"), std::string::npos) << name;
    }
}

TEST(ClientLibrarySymbols, ClientExportedItsStateHidden) {
    const std::vector<std::string> names = ExportedNames(ZELVO_CLIENT_LIBRARY);
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << ZELVO_CLIENT_LIBRARY;
    for (const char* prefix : {"zelvo::CIpcClient::Connect(", "zelvo::CIpcClient::SendEx(",
                               "zelvo::CIpcClient::Receive(", "zelvo::CIpcClient::~CIpcClient()",
                               "zelvo::EncodeDataEx(", "zelvo::SocketPathInDir("}) {
        EXPECT_GE(CountStartingWith(names, prefix), 1) << prefix;
    }
    for (const std::string& name : names) {
        const std::string owner = Owner(name);
        EXPECT_NE(owner.rfind("zelvo::CClientCore::", 0), 0u) << name;
        EXPECT_EQ(owner.find("CSimpleSerialization"), std::string::npos) << name;
        EXPECT_EQ(owner.find("rapidjson::"), std::string::npos) << name;
    }
}

TEST(LibrarySoname, CarriesAVersion) {
    std::string soname;
    for (const std::string& line : RunLines("readelf -d '" ZELVO_IPC_LIBRARY "' 2>/dev/null")) {
        if (line.find("(SONAME)") != std::string::npos) soname = line;
    }
    ASSERT_FALSE(soname.empty()) << "no SONAME in " << ZELVO_IPC_LIBRARY;
    EXPECT_TRUE(std::regex_search(soname, std::regex(R"(\[libzelvoIpc\.so\.[0-9]+\])"))) << soname;
}

}  // namespace
