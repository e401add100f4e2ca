"""The tests' bit-for-bit comparison itself: it must tell apart what value equality does not."""

import struct

import numpy as np
import pytest

from bitwise import assert_same_bits, same_bits

QUIET_NAN = float("nan")
OTHER_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_0001))[0]


@pytest.mark.parametrize("a, b, nan_payload, same", [
    (0.0, -0.0, False, False),
    (0.1 + 0.2, 0.3, False, False),
    (1.5, 1.5, False, True),
    (QUIET_NAN, OTHER_NAN, False, True),
    (QUIET_NAN, -QUIET_NAN, False, True),
    (QUIET_NAN, OTHER_NAN, True, False),
    (QUIET_NAN, QUIET_NAN, True, True),
    (QUIET_NAN, 1.0, False, False),
    ((1.0, -0.0), (1.0, 0.0), False, False),
    (np.float64(-0.0), -0.0, False, True),
    (np.array([0.0, 1.0]), np.array([-0.0, 1.0]), False, False),
    (np.array([QUIET_NAN]), np.array([OTHER_NAN]), False, True),
    (np.array([QUIET_NAN]), np.array([OTHER_NAN]), True, False),
    (np.array([1.0, 2.0]), np.array([1.0, 2.0], dtype=np.float32), False, False),
    (np.array([1.0, 2.0]), np.array([[1.0, 2.0]]), False, False),
    (np.asfortranarray(np.eye(2)), np.eye(2), False, True),
    (np.array([1, 2]), np.array([1, 2]), False, True),
    (None, None, False, True),
])
def test_same_bits(a, b, nan_payload, same):
    assert same_bits(a, b, nan_payload=nan_payload) is same
    assert same_bits(b, a, nan_payload=nan_payload) is same


def test_assert_same_bits_names_the_differing_elements():
    with pytest.raises(AssertionError) as info:
        assert_same_bits(np.array([1.0, 0.0, 3.0]), [1.0, -0.0, 3.0])
    assert "[1] 0.0 (0x0.0p+0) vs -0.0 (-0x0.0p+0)" in str(info.value)
    assert_same_bits(np.array([QUIET_NAN, 2.0]), [OTHER_NAN, 2.0])
