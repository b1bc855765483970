"""Where the hub's socket is, and whether the process serving it may be trusted."""
from __future__ import annotations

import errno
import os
import socket
import struct
from typing import List, Optional

from .errors import RefusedError, UntrustedHubError
from .wire import ENDPOINT_NAME

SOCKET_ENV = "ZELVO_IPC_SOCKET"
SERVER_UID_ENV = "ZELVO_IPC_SERVER_UID"
_UNIX_PATH_MAX = 108


def socket_path_in_dir(directory: str) -> str:
    """The hub's socket inside directory (its runtime or installation directory)."""
    if not directory:
        return ENDPOINT_NAME
    return directory + ENDPOINT_NAME if directory.endswith("/") else directory + "/" + ENDPOINT_NAME


def runtime_dir() -> str:
    """The directory where zelvo-hub serves without --install-dir: $ZELVO_RUNTIME_DIR,
    else /run/zelvo for root, else $XDG_RUNTIME_DIR/zelvo (or /run/user/<uid>/zelvo)."""
    own = os.environ.get("ZELVO_RUNTIME_DIR", "")
    if own:
        return own
    if os.geteuid() == 0:
        return "/run/zelvo"
    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    if xdg.startswith("/"):
        return xdg + "/zelvo"
    return "/run/user/%d/zelvo" % os.geteuid()


def default_socket_path(socket: Optional[str] = None, directory: Optional[str] = None) -> str:
    """The socket to connect to: the path given, else the hub's socket in the directory
    given, else $ZELVO_IPC_SOCKET when set and not empty, else the socket in the runtime
    directory."""
    if socket:
        return socket
    if directory:
        return socket_path_in_dir(directory)
    env = os.environ.get(SOCKET_ENV, "")
    if env:
        return env
    return socket_path_in_dir(runtime_dir())


def check_path(path: str) -> None:
    encoded = os.fsencode(path)
    if not encoded:
        raise ValueError("the socket path is empty")
    if len(encoded) >= _UNIX_PATH_MAX or b"\0" in encoded:
        raise ValueError(
            "the socket path %s is not usable (%d bytes, at most %d)"
            % (path, len(encoded), _UNIX_PATH_MAX - 1)
        )


def parse_uid(text: str) -> Optional[int]:
    """A uid in decimal, or None; 4294967295 is no user and is refused."""
    if not text.isdigit() or not text.isascii() or len(text) > 10:
        return None
    value = int(text)
    return value if value < 0xFFFFFFFF else None


def trusted_uids(hub_uid: Optional[int]) -> List[int]:
    """Root, this process's effective uid, and hub_uid (else $ZELVO_IPC_SERVER_UID)."""
    extra = hub_uid
    if extra is None:
        env = os.environ.get(SERVER_UID_ENV, "")
        if env:
            extra = parse_uid(env)
            if extra is None:
                raise ValueError(
                    "%s is not a uid (a decimal number from 0 to 4294967294)" % SERVER_UID_ENV
                )
    elif not 0 <= extra < 0xFFFFFFFF:
        raise ValueError("hub_uid must be 0 to 4294967294 (got %d)" % extra)
    uids = [0]
    for uid in (os.geteuid(), extra):
        if uid is not None and uid not in uids:
            uids.append(uid)
    return uids


def peer_uid(sock: socket.socket) -> int:
    """The uid the server had when it called listen() (SO_PEERCRED)."""
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    uid: int = struct.unpack("3i", creds)[1]
    return uid & 0xFFFFFFFF


def check_hub(sock: socket.socket, path: str, uids: List[int]) -> None:
    """Whoever binds the path first is the "hub" a client talks to, so the client checks
    who that is before it sends its name. Raises UntrustedHubError naming both uids."""
    try:
        uid = peer_uid(sock)
    except OSError as exc:
        raise RefusedError(
            "cannot read the credentials of the hub at %s: %s" % (path, exc.strerror)
        ) from exc
    if uid in uids:
        return
    expected = "uid %d" % uids[0]
    for i, other in enumerate(uids[1:], start=1):
        expected += (" or " if i + 1 == len(uids) else ", ") + str(other)
    raise UntrustedHubError("hub at %s runs as uid %d, expected %s" % (path, uid, expected))


def connect_error(path: str, exc: OSError) -> RefusedError:
    """"cannot connect" with what the error means to a person looking for the hub."""
    text = "cannot connect to %s: %s" % (path, exc.strerror or exc)
    if exc.errno == errno.ENOENT:
        text += " (no socket there: is the hub running, and serving in that directory?)"
    elif exc.errno == errno.ECONNREFUSED:
        text += " (the socket file is there but no hub accepts on it: the hub has stopped)"
    elif exc.errno in (errno.EACCES, errno.EPERM):
        text += " (the socket or its directory is not open to this user)"
    err = RefusedError(text)
    err.errno = exc.errno
    return err
