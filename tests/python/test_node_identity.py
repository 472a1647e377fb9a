"""The node key on disk: created owner-only, loaded again as the same identity, never
replaced when it is unusable."""

import os
import stat

import pytest

from tavix_node import identity


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_a_new_key_is_private_from_the_start_and_loads_as_the_same_node(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    created = []
    real_open = os.open

    def watching_open(path, flags, mode=0o777, **kw):
        if flags & os.O_CREAT:
            created.append((os.fspath(path), mode))
        return real_open(path, flags, mode, **kw)

    monkeypatch.setattr(os, "open", watching_open)
    path = identity.state_dir() / identity.KEY_FILE_NAME
    first = identity.load_or_create(path)
    monkeypatch.setattr(os, "open", real_open)

    assert path == tmp_path / "tavix" / "identity.key"
    assert created and all(m == 0o600 for _, m in created)  # never a wider file, even briefly
    assert mode(path) == 0o600 and mode(path.parent) == 0o700
    assert len(path.read_bytes()) == identity.KEY_LENGTH
    assert sorted(p.name for p in path.parent.iterdir()) == ["identity.key"]
    assert identity.load_or_create(path).to_node_id() == first.to_node_id()


@pytest.mark.parametrize("content", [b"", b"short", bytes(33)])
def test_an_unusable_key_file_is_reported_and_left_alone(tmp_path, content):
    path = tmp_path / "identity.key"
    path.write_bytes(content)
    path.chmod(0o600)
    with pytest.raises(identity.IdentityError) as e:
        identity.load_or_create(path)
    assert str(path) in str(e.value)
    assert path.read_bytes() == content


def test_a_key_others_could_read_is_made_owner_only(tmp_path, caplog):
    path = tmp_path / "identity.key"
    keypair = identity.load_or_create(path)
    path.chmod(0o644)
    assert identity.load_or_create(path).to_node_id() == keypair.to_node_id()
    assert mode(path) == 0o600
    assert "readable by others" in caplog.text
    assert keypair.to_bytes().hex() not in caplog.text


def test_a_symlink_in_place_of_the_key_is_not_followed(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    identity.load_or_create(elsewhere)
    (tmp_path / "state").mkdir()
    (tmp_path / "state" / "identity.key").symlink_to(elsewhere)
    with pytest.raises(OSError):
        identity.load_or_create(tmp_path / "state" / "identity.key")


def test_a_temporary_left_by_a_killed_writer_is_cleaned_up(tmp_path):
    dead = tmp_path / f".identity.key.{2**22 + 12345}.tmp"  # above any pid Linux hands out (2**22)
    dead.write_bytes(bytes(32))
    identity.load_or_create(tmp_path / "identity.key")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["identity.key"]


def test_a_temporary_named_for_our_own_pid_is_ours_to_remove(tmp_path):
    # A restarted container hands the new run the PID of the one that left it.
    ours = tmp_path / f".identity.key.{os.getpid()}.tmp"
    ours.write_bytes(bytes(32))
    identity.load_or_create(tmp_path / "identity.key")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["identity.key"]


def fifo(path):
    os.mkfifo(path)


def owned_by_another_user(path):
    path.write_bytes(bytes(32))
    path.chmod(0o600)
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("make, words", [
    (fifo, "not a regular file"),  # and the start does not hang on it
    (owned_by_another_user, "belongs to another user"),
])
def test_a_key_path_that_is_not_our_own_key_file_is_refused(tmp_path, make, words):
    if make is owned_by_another_user and os.geteuid() != 0:
        pytest.skip("needs root to give a file away")
    path = tmp_path / "identity.key"
    make(path)
    with pytest.raises(identity.IdentityError) as e:
        identity.load_or_create(path)
    assert str(path) in str(e.value) and words in str(e.value)


def test_a_state_directory_of_another_user_is_refused(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a directory away")
    state = tmp_path / "tavix"
    state.mkdir()
    os.chown(state, 65534, 65534)
    with pytest.raises(identity.IdentityError) as e:
        identity.load_or_create(state / "identity.key")
    assert str(state) in str(e.value) and "another user" in str(e.value)
    assert list(state.iterdir()) == []
