"""The exceptions of the package.

Every failure that comes from the hub or the connection is a :class:`ZelvoError` whose
text is one readable line, e.g. ``cannot connect to /run/zelvo/Zelvo-...: No such file or
directory (no socket there: is the hub running, and serving in that directory?)``.
Arguments the hub would refuse (an empty name, a packet over the size limit, text that
is not a typed JSON object) raise :class:`ValueError` before anything is sent.
"""
from __future__ import annotations

import builtins
from typing import Optional


class ZelvoError(Exception):
    """Base of every error of the hub or of the connection to it."""


class NotConnectedError(ZelvoError):
    """No connection: never connected, closed by this side, or lost earlier."""


class ClosedError(ZelvoError):
    """The hub closed the connection, or it broke; reconnect to go on."""


class RefusedError(ZelvoError):
    """The hub could not be reached or turned the request down: no socket, nobody
    accepting, the connection closed before WELCOME (a refused name, a connection over
    a cap), or an error reply to a query. ``errno`` is the system's error number when
    the connection itself failed."""

    errno: Optional[int] = None


class UntrustedHubError(RefusedError):
    """The socket's server runs as a user this client does not trust; nothing was sent."""


class TimeoutError(ZelvoError, builtins.TimeoutError):
    """A deadline passed. After a receive or a query the connection is still usable."""


class ProtocolError(ZelvoError):
    """The hub sent something that is not a valid frame; the connection is closed."""
