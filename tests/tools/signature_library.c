// The shared library of the crash-signature test program: the program's NULL write
// happens in here.

void signature_store(int* where, int value) {
  *where = value;
}
