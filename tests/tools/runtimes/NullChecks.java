// A Java program whose null checks are faults the JVM recovers from, for the tests and the
// benchmark of runtimes under the crash handler.
//
//   java NullChecks              reads a field through null a million times, each read
//                                caught as a NullPointerException, and exits 0 when every
//                                one was; the JVM makes such a read a plain load that
//                                faults (an implicit null check) in its interpreter and in
//                                compiled code, and turns the SIGSEGV into the exception
//   java NullChecks native LIB   loads the JNI library LIB and calls its native method,
//                                which writes through NULL
public final class NullChecks {
  static final int NULL_READS = 1_000_000;

  static final class Cell {
    int value = 1;
  }

  // A field read that faults when `cell` is null: the JVM emits no test for null before it.
  static int valueOf(Cell cell) {
    return cell.value;
  }

  private static native void writeThroughNull();

  public static void main(String[] args) {
    if (args.length == 2 && args[0].equals("native")) {
      System.load(args[1]);
      writeThroughNull();
      return;
    }
    // Every other read is through null, so both kinds stay hot for the compilers.
    final Cell[] cells = {new Cell(), null};
    long caught = 0;
    long sum = 0;
    for (int i = 0; i < 2 * NULL_READS; ++i) {
      try {
        sum += valueOf(cells[i & 1]);
      } catch (NullPointerException e) {
        ++caught;
      }
    }
    System.out.println("caught " + caught + ", read " + sum);
    System.exit(caught == NULL_READS && sum == NULL_READS ? 0 : 1);
  }
}
