// The peer of values_java_test: Java's own data streams on the other end of
// a velmor socket. It listens on a loopback port that the system picks,
// prints that port, accepts one connection and answers each value it reads:
//
//   request:  int count, then count times a tag byte and a value
//             'f' float, 'd' double, 'b' boolean, 's' string
//   answer:   per value, the bits Java decoded (floatToRawIntBits as int,
//             doubleToRawLongBits as long, a boolean as its own byte),
//             then the value written back by writeFloat, writeDouble or
//             writeBoolean; for a string, the number of code points Java
//             decoded (int), then the string written back.
//
// Strings follow the recipe of the guide's interop section: a long length,
// then the UTF-8 bytes (writeUTF and readUTF use another framing).

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

public final class DataStreamPeer {
  // Longer strings are refused rather than allocated: the length comes from
  // the peer.
  private static final long MAX_STRING_BYTES = 1 << 20;

  static void writeVelmorString(DataOutputStream out, String text) throws IOException {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    out.writeLong(bytes.length);
    out.write(bytes);
  }

  static String readVelmorString(DataInputStream in) throws IOException {
    long length = in.readLong();
    if (length < 0 || length > MAX_STRING_BYTES) {
      throw new IOException("string of " + length + " bytes refused");
    }
    byte[] bytes = new byte[(int) length];
    in.readFully(bytes);
    return new String(bytes, StandardCharsets.UTF_8);
  }

  public static void main(String[] args) throws IOException {
    try (ServerSocket listener = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      listener.setSoTimeout(30000);
      System.out.println(listener.getLocalPort());
      System.out.flush();
      try (Socket socket = listener.accept()) {
        socket.setSoTimeout(30000);
        DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream()));
        DataOutputStream out =
            new DataOutputStream(new BufferedOutputStream(socket.getOutputStream()));
        int count = in.readInt();
        for (int i = 0; i < count; ++i) {
          byte tag = in.readByte();
          switch (tag) {
            case 'f': {
              float value = in.readFloat();
              out.writeInt(Float.floatToRawIntBits(value));
              out.writeFloat(value);
              break;
            }
            case 'd': {
              double value = in.readDouble();
              out.writeLong(Double.doubleToRawLongBits(value));
              out.writeDouble(value);
              break;
            }
            case 'b': {
              boolean value = in.readBoolean();
              out.writeByte(value ? 1 : 0);
              out.writeBoolean(value);
              break;
            }
            case 's': {
              String value = readVelmorString(in);
              out.writeInt(value.codePointCount(0, value.length()));
              writeVelmorString(out, value);
              break;
            }
            default:
              throw new IOException("unknown tag " + tag);
          }
        }
        out.flush();
        // Waits for the other end to finish before closing.
        in.read();
      }
    }
  }
}
