// Names that can be owned: which local users may connect to the hub under which client
// names. Optional; without a policy (or with an empty one) every name is free.
//
// Policy file, one rule a line; blanks separate the words; "#" starts a comment that runs
// to the end of the line; empty lines are ignored:
//
//     # The hub's special names and the host's in-process clients: root only.
//     name Tollamere 0
//     name Brisvane 0
//     # Every name that begins with "sensor." belongs to these two users.
//     prefix sensor. 1000 1001
//
//  - "name NAME UID..." matches exactly NAME; "prefix TEXT UID..." every name that starts
//    with TEXT (TEXT itself included). At least one uid, each a decimal number from 0 to
//    4294967294. Names are bytes compared as they are (case matters); a rule cannot
//    express a name holding a blank or "#".
//  - The rule that decides a name: its "name" rule if there is one, else the matching
//    "prefix" rule with the longest TEXT. A name no rule matches is free for everybody.
//  - A name matched by a rule is admitted only for the rule's uids, and always for root:
//    root can read and change the hub's memory anyway, so refusing it protects nothing.
//    To keep a name from every socket client but root, list only uid 0.
//  - A second rule for the same name or the same prefix is an error (nothing is merged).
//
// Errors are one line "<file>:<line>: <reason>", e.g. "/etc/x.policy:3: \"10x\" is not a uid
// (a decimal number from 0 to 4294967294)".
//
// Thread safety: a policy is immutable once loaded; Admits may be called from any number of
// threads at once. Loading is not synchronised with Admits on the same object: load into a
// fresh object and publish it (MakeNameAdmitter holds it by shared_ptr).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/TransportExport.h"

class ZELVO_TRANSPORT_API CNamePolicy {
  public:
    // Largest policy file read (a longer one is refused, not cut).
    static constexpr size_t kMaxFileBytes = 1u << 20;

    // Replaces the rules with those of text; source names it in errors ("<source>:<line>").
    // False with *error (when given) on the first bad line; the rules are then empty.
    bool Parse(const std::string& text, const std::string& source, std::string* error);
    // Parse of the file at path. The file must be a regular file owned by the hub's
    // effective uid or root and writable by nobody else (no group or other write bit):
    // whoever can change it decides who may take the reserved names. False with *error
    // ("<path>: <reason>" for the file, "<path>:<line>: <reason>" for its content).
    bool Load(const std::string& path, std::string* error);

    // True when uid may use name (see the rules above).
    bool Admits(const std::string& name, uid_t uid) const;
    // No rule: every name is free.
    bool Empty() const { return m_mapNames.empty() && m_mapPrefixes.empty(); }

  private:
    using UidMap = std::map<std::string, std::vector<uid_t>, std::less<>>;
    UidMap m_mapNames;                       // exact name -> uids
    UidMap m_mapPrefixes;                    // prefix -> uids
    std::vector<size_t> m_vecPrefixLengths;  // the prefixes' distinct lengths, longest first
};

// The transport's admission hook (stIpcServerSettings::fnAdmitName) for policy: admits a
// HELLO's name for the peer's uid as policy->Admits does (the pid is not used). The
// function holds policy; an empty pointer gives a function that admits every name.
ZELVO_TRANSPORT_API std::function<bool(const std::string& name, uid_t uid, pid_t pid)>
MakeNameAdmitter(std::shared_ptr<const CNamePolicy> policy);
