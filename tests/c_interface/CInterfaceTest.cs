// The C interface from C# through P/Invoke (Mono): values both ways with
// the C++ peer (cxx_peer), a string that does not fit, and a wait whose
// callback runs on the library's thread.
//
//   mono CInterfaceTest.exe CXX_PEER      (libvelmor.so on LD_LIBRARY_PATH)
//
// Exit status 0 when every check held; the first failure is printed.

using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Threading;

[StructLayout(LayoutKind.Sequential)]
struct Result {
  public int Code;
  public int Reason;
  public int SystemCode;
  public IntPtr Message;
  public string Text { get { return Marshal.PtrToStringAnsi(Message); } }
}

[UnmanagedFunctionPointer(CallingConvention.Cdecl)]
delegate void Ready(IntPtr user, ref Result result);

static class Velmor {
  const string Library = "velmor";
  [DllImport(Library)] public static extern Result velmor_connector_make(out IntPtr connector);
  [DllImport(Library)] public static extern void velmor_connector_free(IntPtr connector);
  [DllImport(Library)] public static extern Result velmor_connector_on_create_host(IntPtr connector, string host, ushort port);
  [DllImport(Library)] public static extern Result velmor_connector_set_timeout(IntPtr connector, long milliseconds);
  [DllImport(Library)] public static extern Result velmor_connector_connect(IntPtr connector, out IntPtr socket);
  [DllImport(Library)] public static extern void velmor_socket_free(IntPtr socket);
  [DllImport(Library)] public static extern Result velmor_socket_write_int32(IntPtr socket, int value);
  [DllImport(Library)] public static extern Result velmor_socket_write_double(IntPtr socket, double value);
  [DllImport(Library)] public static extern Result velmor_socket_write_string(IntPtr socket, byte[] text, UIntPtr length);
  [DllImport(Library)] public static extern Result velmor_socket_write_bool(IntPtr socket, int value);
  [DllImport(Library)] public static extern Result velmor_socket_write_uint64(IntPtr socket, ulong value);
  [DllImport(Library)] public static extern Result velmor_socket_write_uint8(IntPtr socket, byte value);
  [DllImport(Library)] public static extern Result velmor_socket_read_int32(IntPtr socket, out int value);
  [DllImport(Library)] public static extern Result velmor_socket_read_double(IntPtr socket, out double value);
  [DllImport(Library)] public static extern Result velmor_socket_read_bool(IntPtr socket, out int value);
  [DllImport(Library)] public static extern Result velmor_socket_read_uint64(IntPtr socket, out ulong value);
  [DllImport(Library)] public static extern Result velmor_socket_read_string(IntPtr socket, byte[] buffer, UIntPtr capacity, out UIntPtr length);
  [DllImport(Library)] public static extern Result velmor_socket_wait_readable(IntPtr socket, UIntPtr bytes, Ready callback, IntPtr user);
}

static class CInterfaceTest {
  static void Ok(Result result, string step) {
    if (result.Code != 0) throw new Exception(step + ": " + result.Text);
  }

  static void Check(bool holds, string what) {
    if (!holds) throw new Exception("failed: " + what);
  }

  static int Main(string[] args) {
    var peer = Process.Start(new ProcessStartInfo(args[0]) {
      UseShellExecute = false, RedirectStandardOutput = true });
    try {
      Exchange(ushort.Parse(peer.StandardOutput.ReadLine()));
      Check(peer.WaitForExit(30000) && peer.ExitCode == 0, "the C++ peer saw the exchange it expects");
      Console.WriteLine("CInterfaceTest: ok");
      return 0;
    } catch (Exception failure) {
      Console.WriteLine("CInterfaceTest: " + failure.Message);
      if (!peer.HasExited) peer.Kill();
      return 1;
    }
  }

  static void Exchange(ushort port) {
    IntPtr connector, socket;
    Ok(Velmor.velmor_connector_make(out connector), "make");
    Ok(Velmor.velmor_connector_on_create_host(connector, "127.0.0.1", port), "target");
    Ok(Velmor.velmor_connector_set_timeout(connector, 10000), "timeout");
    Ok(Velmor.velmor_connector_connect(connector, out socket), "connect");
    byte[] text = System.Text.Encoding.UTF8.GetBytes("C#\0!");
    Ok(Velmor.velmor_socket_write_int32(socket, 41), "int32");
    Ok(Velmor.velmor_socket_write_double(socket, -3.5), "double");
    Ok(Velmor.velmor_socket_write_string(socket, text, (UIntPtr)text.Length), "string");
    Ok(Velmor.velmor_socket_write_bool(socket, 0), "bool");
    Ok(Velmor.velmor_socket_write_uint64(socket, 1UL << 63), "uint64");

    int number, flag;
    double real;
    ulong big;
    UIntPtr length;
    Ok(Velmor.velmor_socket_read_int32(socket, out number), "read int32");
    Ok(Velmor.velmor_socket_read_double(socket, out real), "read double");
    var small = new byte[1];
    Result refused = Velmor.velmor_socket_read_string(socket, small, (UIntPtr)1, out length);
    Check(refused.Reason == 10 && (ulong)length == 4, "a string too long for the buffer is kept");
    var buffer = new byte[4];
    Ok(Velmor.velmor_socket_read_string(socket, buffer, (UIntPtr)4, out length), "read string");
    Ok(Velmor.velmor_socket_read_bool(socket, out flag), "read bool");
    Ok(Velmor.velmor_socket_read_uint64(socket, out big), "read uint64");
    Check(number == 42 && real == -7.0 && flag == 1 && big == (1UL << 63) - 1, "the answered values");
    Check(System.Text.Encoding.UTF8.GetString(buffer) == "!\0#C", "the reversed string");

    var called = new ManualResetEvent(false);
    int outcome = -1;
    long seenUser = 0;
    Ready ready = (IntPtr user, ref Result result) => {
      outcome = result.Code;
      seenUser = user.ToInt64();
      called.Set();
    };
    Ok(Velmor.velmor_socket_wait_readable(socket, (UIntPtr)(8 + 10), ready, (IntPtr)77), "wait");
    Ok(Velmor.velmor_socket_write_uint8(socket, 10), "ask");
    Check(called.WaitOne(10000), "the callback was called");
    Check(outcome == 0 && seenUser == 77, "the callback's result and user pointer");
    GC.KeepAlive(ready);
    Velmor.velmor_socket_free(socket);
    Velmor.velmor_connector_free(connector);
  }
}
