// Recurses until the thread's stack ends. Run with a --stack-size that puts V8's own limit
// past the stack's real end, node dies of the fault on the stack's guard page instead of
// throwing a RangeError.
function down(depth) {
  return down(depth + 1) + depth;
}
console.log(down(0));
