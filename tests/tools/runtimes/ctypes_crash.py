# Python with faulthandler enabled, crashing in ctypes: reading a C string at address 0.
import ctypes
import faulthandler

faulthandler.enable()


def read_null():
    return ctypes.string_at(0)


read_null()
