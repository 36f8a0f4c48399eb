// A Java program whose null checks and stack overflows are faults the JVM recovers from, and
// one that crashes in native code, for the tests and the benchmark of runtimes under the
// crash handler. Its arguments are tasks, run in order (reads when there are none):
//
//   reads        reads a field through null a million times, each read caught as a
//                NullPointerException; the JVM makes such a read a plain load that faults
//                (an implicit null check), in its interpreter and in compiled code, and
//                turns the SIGSEGV into the exception
//   overflows    overflows the stack ten times in the main thread and ten times in another,
//                each caught as a StackOverflowError; the JVM's guard pages at the stack's
//                end fault, and its handler turns the SIGSEGV into the error
//   native LIB   loads the JNI library LIB and calls its native method, which writes through
//                NULL
//
// It exits 0 when every exception it caused was caught, 1 otherwise.
import java.util.Arrays;
import java.util.List;

public final class NullChecks {
  static final int NULL_READS = 1_000_000;
  static final int OVERFLOWS = 10;

  static final class Cell {
    int value = 1;
  }

  // A field read that faults when `cell` is null: the JVM emits no test for null before it.
  static int valueOf(Cell cell) {
    return cell.value;
  }

  static int down(int depth) {
    return down(depth + 1) + 1;
  }

  private static native void writeThroughNull();

  static boolean reads() {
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
    return caught == NULL_READS && sum == NULL_READS;
  }

  static int overflowsCaught() {
    int caught = 0;
    for (int i = 0; i < OVERFLOWS; ++i) {
      try {
        down(0);
      } catch (StackOverflowError e) {
        ++caught;
      }
    }
    return caught;
  }

  static boolean overflows() throws InterruptedException {
    final int[] inThread = {0};
    final Thread thread = new Thread(() -> inThread[0] = overflowsCaught());
    thread.start();
    final int inMain = overflowsCaught();
    thread.join();
    System.out.println("overflowed " + inMain + " times in main, " + inThread[0] + " in a thread");
    return inMain == OVERFLOWS && inThread[0] == OVERFLOWS;
  }

  public static void main(String[] args) throws InterruptedException {
    final List<String> tasks = args.length == 0 ? List.of("reads") : Arrays.asList(args);
    boolean caughtAll = true;
    for (int i = 0; i < tasks.size(); ++i) {
      switch (tasks.get(i)) {
        case "reads" -> caughtAll &= reads();
        case "overflows" -> caughtAll &= overflows();
        case "native" -> {
          System.load(tasks.get(++i));
          writeThroughNull();
        }
        default -> throw new IllegalArgumentException("unknown task " + tasks.get(i));
      }
    }
    System.exit(caughtAll ? 0 : 1);
  }
}
