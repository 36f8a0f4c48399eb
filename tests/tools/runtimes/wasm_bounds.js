// Loads past the end of a WebAssembly memory a hundred thousand times, each load caught as a
// RuntimeError, and exits 0 when every one was. V8 leaves the bounds check to the hardware:
// the memory lies at the start of a large reservation kept inaccessible past its end, a load
// beyond it faults, and V8's SIGSEGV handler turns the fault into the exception.

// (module (memory 1)
//   (func (export "load") (param i32) (result i32) (i32.load (local.get 0))))
const module = new WebAssembly.Module(new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x60, 0x01, 0x7f, 0x01,
  0x7f, 0x03, 0x02, 0x01, 0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x08, 0x01, 0x04, 0x6c,
  0x6f, 0x61, 0x64, 0x00, 0x00, 0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x28, 0x02, 0x00,
  0x0b,
]));
const { load } = new WebAssembly.Instance(module).exports;

const loads = 100000;
let caught = 0;
for (let i = 0; i < loads; ++i) {
  try {
    load(0x7ffffff0);
  } catch (error) {
    if (error instanceof WebAssembly.RuntimeError) {
      ++caught;
    }
  }
}
console.log(`caught ${caught}`);
process.exit(caught === loads ? 0 : 1);
