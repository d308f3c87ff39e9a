// Reads each file named on the command line the way a Java game server reads
// its settings (java.util.Properties.load over a UTF-8 reader, or with
// "--bytes" first over the file's bytes, as ISO-8859-1) and prints one
// line per file: a JSON object of its keys and values, or {"error": "..."}
// when the load fails.
import java.io.InputStream;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Properties;
import java.util.TreeMap;

public class PropsReader {
    static String json(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20 || c > 0x7e) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    public static void main(String[] args) throws Exception {
        boolean bytes = args.length > 0 && args[0].equals("--bytes");
        for (String file : args) {
            if (file.equals("--bytes")) continue;
            Properties p = new Properties();
            try {
                if (bytes) {
                    try (InputStream in = Files.newInputStream(Path.of(file))) {
                        p.load(in);
                    }
                } else {
                    try (Reader r = Files.newBufferedReader(Path.of(file), StandardCharsets.UTF_8)) {
                        p.load(r);
                    }
                }
            } catch (Exception e) {
                System.out.println("{\"error\": " + json(String.valueOf(e)) + "}");
                continue;
            }
            StringBuilder b = new StringBuilder("{");
            for (var e : new TreeMap<>(p).entrySet()) {
                if (b.length() > 1) b.append(", ");
                b.append(json((String) e.getKey())).append(": ").append(json((String) e.getValue()));
            }
            System.out.println(b.append('}'));
        }
    }
}
