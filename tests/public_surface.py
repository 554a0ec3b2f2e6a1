"""The public surface of velmor: the members that its shared library and its
DLL export, class by class, as a demangler spells them.

Constructors end in " [ctor]" and destructors in " [dtor]": an ELF symbol
table lists each once by name, while a DLL exports each constructor twice and
each destructor three times. The spelling of std::size_t and of the count of
std::chrono::milliseconds differ between the two ABIs, so they are
parameters.
"""

import os
import re

NS = "qz::net::"
C_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                        "include", "velmor", "velmor.h")
CALLBACK = "std::function<void (qz::net::VELMORSocket*, qz::net::QZSockError)>"


def _special_members(name, destructor, move):
    members = [f"{name}() [ctor]", f"{name}({NS}{name} const&) [ctor]",
               f"operator=({NS}{name} const&)"]
    if move:
        members += [f"{name}({NS}{name}&&) [ctor]",
                    f"operator=({NS}{name}&&)"]
    if destructor:
        members.append(f"~{name}() [dtor]")
    return members


def public_members(size_type, milliseconds):
    """{class name: [member]} for one ABI.

    size_type: "unsigned long" on Linux, "unsigned long long" on Windows.
    milliseconds: the demangled std::chrono::milliseconds of that ABI.
    """
    timeout = f"SetTimeout({milliseconds})"
    # std::uint64_t is the ABI's size_type too; std::chrono::seconds is the
    # milliseconds' duration with a ratio of 1.
    uint64 = size_type
    seconds = milliseconds.replace("1000", "1")
    keep_alive = f"SetKeepAlive(bool, {seconds}, {seconds})"
    maker_defaults = [
        f"SetSocketTimeout({milliseconds})",
        f"SetSocketWriteBuffer({size_type})",
        f"SetSocketMaxStringLength({uint64})",
        keep_alive,
        f"SetReceiveBufferSize({size_type})",
        f"SetSendBufferSize({size_type})",
    ]
    return {
        "VELMORAcceptor": _special_members("VELMORAcceptor", True, False) + [
            "OnCreate(unsigned short)",
            "OnCreate(char const*, unsigned short)",
            "Port() const",
            timeout,
            "OnDestroy()",
            "Listen()",
            "ListenAsync()",
            f"ListenAsync({CALLBACK})",
            "Close()",
            "SetThreads(unsigned int)",
            "ShutdownAll()",
            "SetBacklog(int)",
            "LocalAddress[abi:cxx11]() const",
            "SetTls(char const*, char const*)",
            "SetTlsClientAuthority(char const*)",
            "SetHandshakeFailureCallback(std::function<void "
            "(std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> > const&, qz::net::QZSockError)>)",
        ] + maker_defaults,
        "VELMORConnector": _special_members("VELMORConnector", True, False) + [
            "OnCreate(char const*)",
            "OnCreate(char const*, unsigned short)",
            timeout,
            "SetLocalAddress(char const*, unsigned short)",
            "OnDestroy()",
            "Connect()",
            "Connect(qz::net::QZSockError&)",
            "ConnectAsync()",
            f"ConnectAsync({CALLBACK})",
            "SetThreads(unsigned int)",
            "SetTls(char const*)",
            "SetTlsServerName(char const*)",
            "SetTlsCertificate(char const*, char const*)",
        ] + maker_defaults,
        # The virtual destructor is the release path (`delete sock`); the
        # members after it have defaults in the base class, so that an
        # application's own socket class gets them.
        "VELMORSocket": _special_members("VELMORSocket", True, True) + [
            timeout,
            "Shutdown()",
            f"SetWriteBuffer({size_type})",
            "Flush()",
            "PeerAddress[abi:cxx11]() const",
            "PeerPort() const",
            "LocalPort() const",
            "WriteFloat(float)",
            "WriteDouble(double)",
            "WriteBool(bool)",
            "ReadFloat()",
            "ReadFloat(float&)",
            "ReadDouble()",
            "ReadDouble(double&)",
            "ReadBool()",
            "ReadBool(bool&)",
            "WriteString(std::basic_string_view<char, "
            "std::char_traits<char> >)",
            f"WaitReadableAsync({size_type}, "
            "std::function<void (qz::net::QZSockError)>)",
            f"WaitReadableAsync({size_type})",
            f"SetMaxStringLength({uint64})",
            keep_alive,
            f"SetReceiveBufferSize({size_type})",
            f"SetSendBufferSize({size_type})",
            "LocalAddress[abi:cxx11]() const",
            "NativeHandle() const",
            "PeerCertificateName[abi:cxx11]() const",
            "TlsVersion[abi:cxx11]() const",
            "TlsCipher[abi:cxx11]() const",
        ],
        "SocketReadable": _special_members("SocketReadable", False, True),
        "SocketWritable": _special_members("SocketWritable", False, True),
    }


def public_functions():
    """The free functions of qz::net, the same in both ABIs."""
    return ["QZSockReasonName(qz::net::QZSockReason)"]


def c_functions():
    """The functions of the C interface, as velmor.h declares them (plain
    names in both ABIs)."""
    with open(C_HEADER, encoding="utf-8") as header:
        text = header.read()
    return sorted(set(re.findall(r"VELMOR_C_API\s[^;(]*?\b(velmor_\w+)\s*\(",
                                 text)))
