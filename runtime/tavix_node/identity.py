"""The node key: the 32-byte Ed25519 secret behind the node id, kept in the state
directory with owner-only permissions.

A new key is written to a private temporary file, flushed to disk, then linked into
place, so a runtime killed at any moment leaves either no key or a whole one: never a
short file that would refuse to load, and never a second identity after a restart.
"""

from __future__ import annotations

import logging
import os
import pathlib
import stat

import tavix_bindings

KEY_FILE_NAME = "identity.key"
KEY_LENGTH = 32

log = logging.getLogger("tavix.node.identity")


class IdentityError(Exception):
    """The key file exists but cannot be used. The message names the file, never its
    content."""


def state_dir() -> pathlib.Path:
    base = os.environ.get("XDG_STATE_HOME") or os.path.expanduser("~/.local/state")
    return pathlib.Path(base) / "tavix"


def load_or_create(path: pathlib.Path) -> tavix_bindings.Keypair:
    _check_directory(path.parent)
    try:
        return _load(path)
    except FileNotFoundError:
        pass
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    _check_directory(path.parent)
    _remove_stale_temporaries(path)
    keypair = tavix_bindings.Keypair.generate()
    if _write_new(path, keypair):
        log.info("created a new node key in %s", path)
        return keypair
    # Another runtime on the same state directory won the race: use its key.
    return _load(path)


def _check_directory(directory: pathlib.Path) -> None:
    """Refuses a state directory another account owns: whoever owns it can swap the key
    (or read the token kept beside it)."""
    try:
        info = os.stat(directory)
    except FileNotFoundError:
        return  # made below, by us
    if info.st_uid != os.geteuid():
        raise IdentityError(f"state directory {directory} belongs to another user (uid {info.st_uid})")


def _load(path: pathlib.Path) -> tavix_bindings.Keypair:
    # Non-blocking: a FIFO put at the key's path must not hang the start.
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise IdentityError(f"node key {path} is not a regular file")
        if info.st_uid != os.geteuid():
            raise IdentityError(f"node key {path} belongs to another user (uid {info.st_uid})")
        if info.st_mode & 0o077:
            # Readable by others: the secret may already be out, but tighten it so it
            # stops being so.
            log.warning("node key %s was readable by others; making it owner-only", path)
            os.fchmod(fd, 0o600)
        secret = os.read(fd, KEY_LENGTH + 1)
    finally:
        os.close(fd)
    if len(secret) != KEY_LENGTH:
        raise IdentityError(f"node key {path} is not a {KEY_LENGTH}-byte key")
    try:
        return tavix_bindings.Keypair.from_bytes(secret)
    except Exception as e:  # the module's own text never carries the bytes
        raise IdentityError(f"node key {path} cannot be loaded: {e}") from None


def _write_new(path: pathlib.Path, keypair: tavix_bindings.Keypair) -> bool:
    """Writes the key under `path` unless a key appeared there meanwhile. Returns
    whether ours is the one in place."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    # 0600 from the first byte: the secret never sits in a file others may read.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        try:
            os.write(fd, keypair.to_bytes())
            os.fsync(fd)
        finally:
            os.close(fd)
        try:
            os.link(tmp, path)  # fails if a key exists: never replace one
        except FileExistsError:
            return False
        _sync_dir(path.parent)
        return True
    finally:
        tmp.unlink(missing_ok=True)


def _remove_stale_temporaries(path: pathlib.Path) -> None:
    # A runtime killed between writing and linking leaves its temporary behind.
    for tmp in path.parent.glob(f".{path.name}.*.tmp"):
        try:
            pid = int(tmp.name.rsplit(".", 2)[1])
            # Ours by name is ours to remove: a restart (in a container, say) can get
            # the PID of the run that left it.
            if pid != os.getpid():
                os.kill(pid, 0)
                continue  # its writer still runs
        except (ValueError, ProcessLookupError):
            pass
        except PermissionError:
            continue
        tmp.unlink(missing_ok=True)


def _sync_dir(directory: pathlib.Path) -> None:
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
