"""PyFromSwarm events and the publish-refusal exceptions."""

import pytest

import tavix_bindings
from tavix_bindings import (
    AllQueuesFullError,
    MessageTooLargeError,
    NoPeersSubscribedToTopicError,
    PyFromSwarm,
)

Message = PyFromSwarm.Message
Connection = PyFromSwarm.Connection


def test_message_attributes_match_and_are_read_only():
    m = Message("12D3KooWorigin", "telemetry", b"\x00payload")
    assert (m.origin, m.topic, m.data) == ("12D3KooWorigin", "telemetry", b"\x00payload")
    assert Message(origin="o", topic="t", data=b"d").data == b"d"
    assert Message.__match_args__ == ("origin", "topic", "data")
    match m:
        case Connection():
            pytest.fail("a message matched the connection class")
        case Message(origin, topic, data):
            assert (origin, topic, data) == (m.origin, m.topic, m.data)
    for attr in Message.__match_args__:
        with pytest.raises(AttributeError):
            setattr(m, attr, "x")
    assert isinstance(m, PyFromSwarm)


def test_connection_attributes_match_and_are_read_only():
    up = Connection("peer", True, "192.0.2.7", 4001)
    down = Connection(peer_id="peer", connected=False, remote_ip="", remote_tcp_port=0)
    assert Connection.__match_args__ == ("peer_id", "connected", "remote_ip", "remote_tcp_port")
    match up:
        case Connection(peer, True, ip, port):
            assert (peer, ip, port) == ("peer", "192.0.2.7", 4001)
        case _:
            pytest.fail("connected event did not match")
    assert down.connected is False and down.remote_tcp_port == 0
    with pytest.raises(AttributeError):
        up.connected = False


@pytest.mark.parametrize("port", [0, 1, 65535])
def test_port_range_accepted(port):
    assert Connection("p", True, "::1", port).remote_tcp_port == port


@pytest.mark.parametrize(
    "port, exc, text",
    [
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (65536, OverflowError, "out of range integral type conversion attempted"),
        (2**70, OverflowError, None),  # the interpreter's own text
        ("80", TypeError, "remote_tcp_port"),
        (80.0, TypeError, "remote_tcp_port"),
    ],
)
def test_port_rejections(port, exc, text):
    with pytest.raises(exc) as info:
        Connection("p", True, "1.2.3.4", port)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize(
    "args, param",
    [
        ((1, "t", b"d"), "origin"),
        (("o", None, b"d"), "topic"),
        (("o", "t", bytearray(b"d")), "data"),
        (("o", "t", "d"), "data"),
    ],
)
def test_message_argument_types(args, param):
    with pytest.raises(TypeError, match=param):
        Message(*args)


@pytest.mark.parametrize(
    "args, param",
    [
        ((b"p", True, "ip", 1), "peer_id"),
        (("p", 1, "ip", 1), "connected"),
        (("p", None, "ip", 1), "connected"),
        (("p", True, None, 1), "remote_ip"),
    ],
)
def test_connection_argument_types(args, param):
    with pytest.raises(TypeError, match=param):
        Connection(*args)


def test_all_arguments_are_required():
    with pytest.raises(TypeError, match="'data'"):
        Message("o", "t")
    with pytest.raises(TypeError, match="'remote_tcp_port'"):
        Connection("p", True, "ip")
    with pytest.raises(TypeError):
        PyFromSwarm()


REFUSALS = [
    (
        NoPeersSubscribedToTopicError,
        "No peers are currently subscribed to receive messages on this topic. "
        "Wait for peers to subscribe or check your network connectivity.",
    ),
    (AllQueuesFullError, "All libp2p peers are unresponsive, resend the message or reconnect."),
    (
        MessageTooLargeError,
        "Gossipsub message exceeds max_transmit_size. Reduce prompt length or increase the limit.",
    ),
]


@pytest.mark.parametrize("cls, text", REFUSALS)
def test_refusal_exceptions_have_fixed_texts(cls, text):
    name = cls.__name__
    assert cls.__bases__ == (Exception,)
    # The docstring is only the signature line: the interpreter shows it as the text
    # signature and leaves no further doc text.
    assert cls.__text_signature__ == "(*args)"
    assert cls.__doc__ is None
    plain = cls()
    assert plain.args == ()
    assert str(plain) == text
    assert repr(plain) == f'{name}("{text}")'
    with_args = cls("anything", 2)
    assert with_args.args == ("anything", 2)
    assert str(with_args) == text
    with pytest.raises(TypeError):
        cls(reason="keywords are not taken")
    with pytest.raises(cls):
        raise cls()


def test_refusal_exceptions_can_be_caught_as_exception_and_subclassed():
    class Custom(AllQueuesFullError):
        pass

    try:
        raise Custom("x")
    except Exception as caught:
        assert isinstance(caught, AllQueuesFullError)
        assert repr(caught).startswith('Custom("All libp2p')
    assert tavix_bindings.AllQueuesFullError is AllQueuesFullError
