"""A client of the zelvoIpc hub: connect under a name, subscribe, send, receive.

``zelvo.Client`` blocks; ``zelvo.aio.AsyncClient`` is the same for asyncio.
"""
from .client import Client
from .delivery import Delivery, Notice, Packet, parse_delivery
from .endpoint import default_socket_path, runtime_dir, socket_path_in_dir
from .errors import (ClosedError, NotConnectedError, ProtocolError, RefusedError, TimeoutError,
                     UntrustedHubError, ZelvoError)
from .wire import MAX_NAME_BYTES, MAX_PACKET_BYTES

__version__ = "1.0.0"

__all__ = [
    "Client", "Delivery", "Notice", "Packet", "parse_delivery", "default_socket_path",
    "runtime_dir", "socket_path_in_dir", "ClosedError", "NotConnectedError", "ProtocolError",
    "RefusedError", "TimeoutError", "UntrustedHubError", "ZelvoError", "MAX_NAME_BYTES",
    "MAX_PACKET_BYTES",
]
