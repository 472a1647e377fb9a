"""Keypair: the node identity and its byte and text forms."""

import base58
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from tavix_bindings import Keypair

DECODING_ERROR = "Key decoding error: failed to parse Ed25519 secret key"


def independent_node_id(seed: bytes) -> str:
    """PeerId text computed without our code: identity multihash of the protobuf key."""
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )
    protobuf = bytes([0x08, 0x01, 0x12, len(public)]) + public
    multihash = bytes([0x00, len(protobuf)]) + protobuf
    return base58.b58encode(multihash, alphabet=base58.BITCOIN_ALPHABET).decode()


def test_round_trip_keeps_secret_and_node_id():
    k = Keypair.generate()
    secret = k.to_bytes()
    assert isinstance(secret, bytes) and len(secret) == 32
    again = Keypair.from_bytes(secret)
    assert again.to_bytes() == secret
    assert again.to_node_id() == k.to_node_id()


def test_generate_gives_fresh_keys():
    secrets = {Keypair.generate().to_bytes() for _ in range(50)}
    ids = {Keypair.from_bytes(s).to_node_id() for s in secrets}
    assert len(secrets) == 50 and len(ids) == 50


@pytest.mark.parametrize(
    "seed",
    [
        bytes(32),
        bytes(range(32)),
        bytes.fromhex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"),
        b"\xff" * 32,
    ],
)
def test_node_id_matches_an_independent_computation(seed):
    node_id = Keypair.from_bytes(seed).to_node_id()
    assert node_id == independent_node_id(seed)
    assert node_id.startswith("12D3KooW")
    assert Keypair.from_bytes(bytes=seed).to_node_id() == node_id


def test_node_id_is_stable_across_processes():
    import subprocess
    import sys

    seed = bytes(range(100, 132))
    code = f"import tavix_bindings; print(tavix_bindings.Keypair.from_bytes({seed!r}).to_node_id())"
    outputs = {
        subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        for _ in range(2)
    }
    assert outputs == {Keypair.from_bytes(seed).to_node_id() + "\n"}


@pytest.mark.parametrize("length", [0, 1, 31, 33, 64])
def test_wrong_length_is_a_decoding_error(length):
    with pytest.raises(RuntimeError) as info:
        Keypair.from_bytes(b"\x01" * length)
    assert str(info.value) == DECODING_ERROR


@pytest.mark.parametrize(
    "value", [bytearray(32), memoryview(bytes(32)), "a" * 32, None, 32, [0] * 32]
)
def test_only_bytes_are_accepted(value):
    with pytest.raises(TypeError, match="bytes"):
        Keypair.from_bytes(value)


@pytest.mark.parametrize(
    "call, expected",
    [
        # Wrong on purpose: the module's own argument errors are what is checked.
        (lambda: Keypair.from_bytes(), "missing required argument 'bytes'"),  # type: ignore[call-arg]
        (lambda: Keypair.from_bytes(bytes(32), bytes(32)), "takes 1 positional argument"),  # type: ignore[call-arg]
        (lambda: Keypair.from_bytes(bytes(32), bytes=bytes(32)), "multiple values for argument 'bytes'"),  # type: ignore[misc]
        (lambda: Keypair.from_bytes(key=bytes(32)), "unexpected keyword argument 'key'"),  # type: ignore[call-arg]
    ],
)
def test_argument_binding_errors(call, expected):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("from_bytes()")
    assert expected in str(info.value)


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        Keypair()
    with pytest.raises(TypeError):
        Keypair(bytes(32))
    assert Keypair.__doc__ == "Identity keypair of a node."
    assert Keypair.generate.__doc__ == "Generate a new Ed25519 keypair."
    assert Keypair.from_bytes.__doc__ == "Construct an Ed25519 keypair from secret key bytes"
    assert Keypair.to_bytes.__doc__ == "Get the secret key bytes underlying the keypair"
    assert Keypair.to_node_id.__doc__ == (
        "Convert the `Keypair` into the corresponding `PeerId` string, which we use as our `NodeId`."
    )
