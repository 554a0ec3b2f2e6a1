// The usual Java peer: the benchmark's workloads over Java's buffered data
// streams, DataOutputStream(BufferedOutputStream) and
// DataInputStream(BufferedInputStream), with 64 KiB buffers and TCP_NODELAY.
// The bytes on the wire are velmor's: big-endian integers, a string as its
// 8-byte length and then its characters.
//
// velmor_bench starts one JVM and sends it one command per line on stdin:
//
//   one-way-int32 COUNT | int32-ping-pong ROUNDS | string-ping-pong ROUNDS LENGTH
//   | message ROUNDS | bulk BYTES BLOCK
//
// Each runs a server thread and a client thread over 127.0.0.1 and answers
// "ok FIGURE" (in velmor_bench's units) or "fail REASON" on stdout. The
// clock runs from the client's first call until both threads have finished.

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

public final class VelmorJavaBench {
  private static final int BUFFER = 64 * 1024;

  interface Side {
    void run(DataInputStream in, DataOutputStream out) throws IOException;
  }

  private static DataInputStream input(Socket s) throws IOException {
    return new DataInputStream(new BufferedInputStream(s.getInputStream(), BUFFER));
  }

  private static DataOutputStream output(Socket s) throws IOException {
    return new DataOutputStream(new BufferedOutputStream(s.getOutputStream(), BUFFER));
  }

  /** Runs both sides over one connection; returns the seconds taken. */
  private static double timeTwoSides(Side server, Side client) throws Exception {
    try (ServerSocket listener = new ServerSocket(0, 50, InetAddress.getLoopbackAddress());
        Socket clientSocket = new Socket(InetAddress.getLoopbackAddress(), listener.getLocalPort());
        Socket serverSocket = listener.accept()) {
      clientSocket.setTcpNoDelay(true);
      serverSocket.setTcpNoDelay(true);
      final Throwable[] serverFailure = new Throwable[1];
      Thread peer = new Thread(() -> {
        try {
          server.run(input(serverSocket), output(serverSocket));
        } catch (Throwable t) {
          serverFailure[0] = t;
        }
      });
      peer.start();
      long start = System.nanoTime();
      client.run(input(clientSocket), output(clientSocket));
      peer.join();
      if (serverFailure[0] != null) throw new IOException("server: " + serverFailure[0]);
      return (System.nanoTime() - start) / 1e9;
    }
  }

  private static void check(boolean good, String what) throws IOException {
    if (!good) throw new IOException(what);
  }

  private static void writeString(DataOutputStream out, byte[] text) throws IOException {
    out.writeLong(text.length);
    out.write(text);
  }

  private static byte[] readString(DataInputStream in) throws IOException {
    long length = in.readLong();
    check(length >= 0 && length <= (1 << 20), "string: bad length " + length);
    byte[] text = new byte[(int) length];
    in.readFully(text);
    return text;
  }

  /** Millions of values per second. */
  static double oneWayInt32(int count) throws Exception {
    double seconds = timeTwoSides(
        (in, out) -> {
          for (int i = 0; i < count; ++i) check(in.readInt() == i, "one-way: wrong value");
        },
        (in, out) -> {
          for (int i = 0; i < count; ++i) out.writeInt(i);
          out.flush();
        });
    return count / seconds / 1e6;
  }

  /** µs per round trip. */
  static double pingPongInt32(int rounds) throws Exception {
    double seconds = timeTwoSides(
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            out.writeInt(in.readInt());
            out.flush();
          }
        },
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            out.writeInt(i);
            out.flush();
            check(in.readInt() == i, "int32 echo: wrong value");
          }
        });
    return seconds * 1e6 / rounds;
  }

  /** µs per round trip. */
  static double pingPongString(int rounds, int length) throws Exception {
    byte[] message = new byte[length];
    Arrays.fill(message, (byte) 'v');
    double seconds = timeTwoSides(
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            writeString(out, readString(in));
            out.flush();
          }
        },
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            writeString(out, message);
            out.flush();
            check(Arrays.equals(readString(in), message), "string echo: wrong text");
          }
        });
    return seconds * 1e6 / rounds;
  }

  // The six fields of message i; the same as velmor_bench's Message(i).
  static long word(int i) { return 0x0123456789abcdefL ^ i; }
  static byte[] text(int i) {
    byte[] t = "forty characters of the message body, #0".getBytes(StandardCharsets.US_ASCII);
    t[t.length - 1] = (byte) ('0' + i % 10);
    return t;
  }

  /** µs per round trip of the six-field message. */
  static double message(int rounds) throws Exception {
    double seconds = timeTwoSides(
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            int id = in.readInt();
            long first = in.readLong();
            int port = in.readUnsignedShort();
            byte[] body = readString(in);
            int flag = in.readUnsignedByte();
            long last = in.readLong();
            out.writeInt(id);
            out.writeLong(first);
            out.writeShort(port);
            writeString(out, body);
            out.writeByte(flag);
            out.writeLong(last);
            out.flush();
          }
        },
        (in, out) -> {
          for (int i = 0; i < rounds; ++i) {
            byte[] body = text(i);
            out.writeInt(i);
            out.writeLong(word(i));
            out.writeShort(i & 0xffff);
            writeString(out, body);
            out.writeByte(i & 0xff);
            out.writeLong(i * 7L);
            out.flush();
            check(in.readInt() == i && in.readLong() == word(i)
                    && in.readUnsignedShort() == (i & 0xffff)
                    && Arrays.equals(readString(in), body)
                    && in.readUnsignedByte() == (i & 0xff) && in.readLong() == i * 7L,
                "message echo: wrong field");
          }
        });
    return seconds * 1e6 / rounds;
  }

  /** MB/s (10^6 bytes). */
  static double bulk(long total, int block) throws Exception {
    long blocks = total / block;
    double seconds = timeTwoSides(
        (in, out) -> {
          byte[] buffer = new byte[block];
          for (long i = 0; i < blocks; ++i) {
            in.readFully(buffer);
            check(buffer[0] == (byte) i, "bulk: wrong block");
          }
        },
        (in, out) -> {
          byte[] buffer = new byte[block];
          for (long i = 0; i < blocks; ++i) {
            buffer[0] = (byte) i;
            out.write(buffer);
          }
          out.flush();
        });
    return blocks * block / seconds / 1e6;
  }

  static double run(String[] w) throws Exception {
    switch (w[0]) {
      case "one-way-int32": return oneWayInt32(Integer.parseInt(w[1]));
      case "int32-ping-pong": return pingPongInt32(Integer.parseInt(w[1]));
      case "string-ping-pong":
        return pingPongString(Integer.parseInt(w[1]), Integer.parseInt(w[2]));
      case "message": return message(Integer.parseInt(w[1]));
      case "bulk": return bulk(Long.parseLong(w[1]), Integer.parseInt(w[2]));
      default: throw new IllegalArgumentException("unknown workload " + w[0]);
    }
  }

  public static void main(String[] args) throws IOException {
    BufferedReader commands =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
    for (String line; (line = commands.readLine()) != null;) {
      if (line.isBlank()) continue;
      try {
        System.out.println("ok " + run(line.trim().split("\\s+")));
      } catch (Exception err) {
        System.out.println("fail " + err.toString().replace('\n', ' '));
      }
      System.out.flush();
    }
  }
}
