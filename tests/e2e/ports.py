"""The free port every end-to-end test and hand-run bench binds its servers
to (bench/benchlib.py takes it from here)."""

import random
import socket


def free_port():
    """A port that nothing listens on, from below the range the kernel hands
    outgoing connections: a port of that range can be taken by any test's
    client socket between this look and the server's own bind, and the
    server then never listens."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    first = 10000 if low > 12000 else 1025
    for _ in range(200):
        port = random.randrange(first, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
