// A TLS peer on Java's own SSLSocket with DataInputStream and
// DataOutputStream, for the TLS tests (started by tests/tls_peer_driver.py):
//
//   java TlsDataStreamPeer CERTS_DIR role=server|client [port=N] [cert=NAME]
//        [ca=NAME] [clientca=NAME] [servername=NAME]
//
// The values exchange of tests/tls_python_peer.py: a client asks (int count,
// then per value a tag byte and the value) and checks the answers; a server
// answers each value with its tag and the value transformed (integers + 1,
// wrapping; boolean negated; floats doubled; strings reversed by code
// point). Strings are a long length and the UTF-8 bytes. Keys come from
// NAME.p12 (password "velmor"), authorities from NAME.pem. A server prints
// "PORT n" once it listens, and "CLIENT cn" for a client certificate. Exit
// status 0 when every answer held.

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SNIHostName;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

public final class TlsDataStreamPeer {
  private static final int TIMEOUT_MS = 30000;
  private static final long MAX_STRING_BYTES = 16 << 20;

  private static String certs;
  private static final Map<String, String> options = new HashMap<>();

  private static String file(String name) {
    return certs + "/" + name;
  }

  private static SSLContext context(String keyName, String authorityName) throws Exception {
    KeyManagerFactory keys = null;
    if (keyName != null) {
      KeyStore store = KeyStore.getInstance("PKCS12");
      try (InputStream in = new FileInputStream(file(keyName + ".p12"))) {
        store.load(in, "velmor".toCharArray());
      }
      keys = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
      keys.init(store, "velmor".toCharArray());
    }
    TrustManagerFactory trust = null;
    if (authorityName != null) {
      KeyStore store = KeyStore.getInstance("PKCS12");
      store.load(null, null);
      try (InputStream in = new FileInputStream(file(authorityName + ".pem"))) {
        X509Certificate ca =
            (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
        store.setCertificateEntry("ca", ca);
      }
      trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
      trust.init(store);
    }
    SSLContext context = SSLContext.getInstance("TLS");
    context.init(keys == null ? null : keys.getKeyManagers(),
        trust == null ? null : trust.getTrustManagers(), null);
    return context;
  }

  static void writeString(DataOutputStream out, String text) throws IOException {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    out.writeLong(bytes.length);
    out.write(bytes);
  }

  static String readString(DataInputStream in) throws IOException {
    long length = in.readLong();
    if (length < 0 || length > MAX_STRING_BYTES) {
      throw new IOException("string of " + length + " bytes refused");
    }
    byte[] bytes = new byte[(int) length];
    in.readFully(bytes);
    return new String(bytes, StandardCharsets.UTF_8);
  }

  // Reads one value of `tag` and writes it back transformed.
  static void answer(byte tag, DataInputStream in, DataOutputStream out) throws IOException {
    out.writeByte(tag);
    switch (tag) {
      case 'B': out.writeByte((in.readUnsignedByte() + 1) & 0xff); break;
      case 'h': out.writeShort(in.readShort() + 1); break;
      case 'i': out.writeInt(in.readInt() + 1); break;
      case 'q':
      case 'Q': out.writeLong(in.readLong() + 1); break;
      case '?': out.writeBoolean(!in.readBoolean()); break;
      case 'f': out.writeFloat(in.readFloat() * 2f); break;
      case 'd': out.writeDouble(in.readDouble() * 2.0); break;
      case 's':
        writeString(out, new StringBuilder(readString(in)).reverse().toString());
        break;
      default: throw new IOException("unknown tag " + tag);
    }
  }

  static void serve(DataInputStream in, DataOutputStream out) throws IOException {
    int count = in.readInt();
    for (int i = 0; i < count; ++i) answer(in.readByte(), in, out);
    out.flush();
    try {
      while (in.read() >= 0) {
        // until the client ends the stream
      }
    } catch (IOException ended) {
      // a cut stream ends it too
    }
  }

  // Asks a fixed table and checks every answer; false on any mismatch.
  static boolean ask(DataInputStream in, DataOutputStream out) throws IOException {
    String big = "x".repeat(100000) + "\u00e9";
    Object[][] table = {
        {'B', 0}, {'B', 255}, {'h', (short) -32768}, {'i', -2}, {'i', Integer.MAX_VALUE},
        {'q', Long.MIN_VALUE}, {'Q', -1L}, {'?', true}, {'f', 1.5f}, {'d', -1e300},
        {'d', Double.MIN_VALUE}, {'s', ""}, {'s', "gr\u00fc\u00dfe"},
        {'s', "\u20ac \uD83D\uDE00"}, {'s', big}};
    out.writeInt(table.length);
    for (Object[] row : table) {
      char tag = (Character) row[0];
      out.writeByte(tag);
      switch (tag) {
        case 'B': out.writeByte((Integer) row[1]); break;
        case 'h': out.writeShort((Short) row[1]); break;
        case 'i': out.writeInt((Integer) row[1]); break;
        case 'q':
        case 'Q': out.writeLong((Long) row[1]); break;
        case '?': out.writeBoolean((Boolean) row[1]); break;
        case 'f': out.writeFloat((Float) row[1]); break;
        case 'd': out.writeDouble((Double) row[1]); break;
        default: writeString(out, (String) row[1]);
      }
    }
    out.flush();
    boolean passed = true;
    for (Object[] row : table) {
      char tag = (Character) row[0];
      int gotTag = in.readUnsignedByte();
      if (gotTag != tag) {
        System.out.println("answer tagged " + gotTag + ", expected " + tag);
        return false;
      }
      Object got;
      Object expected;
      switch (tag) {
        case 'B': got = in.readUnsignedByte(); expected = ((Integer) row[1] + 1) & 0xff; break;
        case 'h': got = in.readShort(); expected = (short) ((Short) row[1] + 1); break;
        case 'i': got = in.readInt(); expected = (Integer) row[1] + 1; break;
        case 'q':
        case 'Q': got = in.readLong(); expected = (Long) row[1] + 1; break;
        case '?': got = in.readBoolean(); expected = !(Boolean) row[1]; break;
        case 'f': got = in.readFloat(); expected = (Float) row[1] * 2f; break;
        case 'd': got = in.readDouble(); expected = (Double) row[1] * 2.0; break;
        default:
          got = readString(in);
          expected = new StringBuilder((String) row[1]).reverse().toString();
      }
      if (!got.equals(expected)) {
        String shown = String.valueOf(got);
        System.out.println(tag + ": answered " + shown.substring(0, Math.min(40, shown.length()))
            + ", expected " + String.valueOf(expected).substring(
                0, Math.min(40, String.valueOf(expected).length())));
        passed = false;
      }
    }
    return passed;
  }

  private static String commonName(SSLSocket socket) throws Exception {
    X509Certificate peer = (X509Certificate) socket.getSession().getPeerCertificates()[0];
    for (String part : peer.getSubjectX500Principal().getName().split(",")) {
      if (part.startsWith("CN=")) return part.substring(3);
    }
    return "";
  }

  private static boolean runServer() throws Exception {
    SSLContext context = context(options.getOrDefault("cert", "server"), options.get("clientca"));
    try (SSLServerSocket listener = (SSLServerSocket) context.getServerSocketFactory()
             .createServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      listener.setSoTimeout(TIMEOUT_MS);
      if (options.containsKey("clientca")) listener.setNeedClientAuth(true);
      System.out.println("PORT " + listener.getLocalPort());
      System.out.flush();
      try (SSLSocket socket = (SSLSocket) listener.accept()) {
        socket.setSoTimeout(TIMEOUT_MS);
        socket.startHandshake();
        if (options.containsKey("clientca")) System.out.println("CLIENT " + commonName(socket));
        serve(new DataInputStream(new BufferedInputStream(socket.getInputStream())),
            new DataOutputStream(new BufferedOutputStream(socket.getOutputStream())));
      }
    }
    return true;
  }

  private static boolean runClient() throws Exception {
    SSLContext context = context(options.get("cert"), options.getOrDefault("ca", "ca"));
    String serverName = options.getOrDefault("servername", "localhost");
    Socket raw = new Socket();
    raw.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(),
                    Integer.parseInt(options.get("port"))),
        TIMEOUT_MS);
    try (SSLSocket socket = (SSLSocket) context.getSocketFactory().createSocket(
             raw, serverName, raw.getPort(), true)) {
      SSLParameters parameters = socket.getSSLParameters();
      parameters.setEndpointIdentificationAlgorithm("HTTPS");
      parameters.setServerNames(List.of(new SNIHostName(serverName)));
      socket.setSSLParameters(parameters);
      socket.setSoTimeout(TIMEOUT_MS);
      socket.startHandshake();
      System.out.println("SERVER " + commonName(socket) + " " + socket.getSession().getProtocol());
      return ask(new DataInputStream(new BufferedInputStream(socket.getInputStream())),
          new DataOutputStream(new BufferedOutputStream(socket.getOutputStream())));
    }
  }

  public static void main(String[] args) {
    certs = args[0];
    for (int i = 1; i < args.length; ++i) {
      String[] pair = args[i].split("=", 2);
      options.put(pair[0], pair[1]);
    }
    boolean passed;
    try {
      passed = "server".equals(options.get("role")) ? runServer() : runClient();
    } catch (EOFException ended) {
      System.out.println("FAILED: the stream ended early");
      passed = false;
    } catch (Exception error) {
      System.out.println("FAILED: " + error);
      passed = false;
    }
    System.out.flush();
    System.exit(passed ? 0 : 1);
  }
}
