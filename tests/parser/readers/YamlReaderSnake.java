// The game side's YAML reader for the tests: SnakeYAML 1.x, as plugin
// servers load their configs (YAML 1.1 rules, safe constructor). Reads the
// file names on standard input, one a line, and prints one JSON line for
// each: {"ok": <dump>} or {"err": "<message>"}. The dump keeps the types the
// reader gave: {"m": [[key, value], ...]}, {"l": [...]}, {"s": text},
// {"i": "digits"}, {"f": "<bits of the double>" or "nan"}, {"b": bool},
// null, {"t": millis} for a date, {"o": "<kind>"} for anything else.
import java.io.BufferedReader;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Date;
import java.util.List;
import java.util.Map;

import org.yaml.snakeyaml.LoaderOptions;
import org.yaml.snakeyaml.Yaml;
import org.yaml.snakeyaml.constructor.SafeConstructor;

public class YamlReaderSnake {
    static void text(StringBuilder b, String s) {
        b.append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20 || c > 0x7e) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        b.append('"');
    }

    static void dump(StringBuilder b, Object o, int depth) {
        if (depth > 200) { b.append("{\"o\":\"deep\"}"); return; }
        if (o == null) b.append("null");
        else if (o instanceof Map) {
            b.append("{\"m\":[");
            boolean first = true;
            for (Map.Entry<?, ?> e : ((Map<?, ?>) o).entrySet()) {
                if (!first) b.append(',');
                first = false;
                b.append('[');
                dump(b, e.getKey(), depth + 1);
                b.append(',');
                dump(b, e.getValue(), depth + 1);
                b.append(']');
            }
            b.append("]}");
        } else if (o instanceof List) {
            b.append("{\"l\":[");
            boolean first = true;
            for (Object e : (List<?>) o) {
                if (!first) b.append(',');
                first = false;
                dump(b, e, depth + 1);
            }
            b.append("]}");
        } else if (o instanceof String) { b.append("{\"s\":"); text(b, (String) o); b.append('}'); }
        else if (o instanceof Boolean) b.append("{\"b\":").append(o).append('}');
        else if (o instanceof Integer || o instanceof Long || o instanceof java.math.BigInteger)
            b.append("{\"i\":\"").append(o).append("\"}");
        else if (o instanceof Double || o instanceof Float) {
            double d = ((Number) o).doubleValue();
            b.append("{\"f\":\"").append(Double.isNaN(d) ? "nan" : Long.toString(Double.doubleToLongBits(d))).append("\"}");
        } else if (o instanceof Date) b.append("{\"t\":\"").append(((Date) o).getTime()).append("\"}");
        else { b.append("{\"o\":"); text(b, o.getClass().getSimpleName()); b.append('}'); }
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, "UTF-8"));
        StringBuilder out = new StringBuilder();
        for (String name; (name = in.readLine()) != null;) {
            if (name.isEmpty()) continue;
            StringBuilder b = new StringBuilder();
            try (InputStream f = Files.newInputStream(Paths.get(name))) {
                Yaml yaml = new Yaml(new SafeConstructor(new LoaderOptions()));
                Object doc = yaml.load(f);
                StringBuilder d = new StringBuilder();
                dump(d, doc, 0);
                b.append("{\"ok\":").append(d).append('}');
            } catch (Throwable t) {
                b.setLength(0);
                b.append("{\"err\":");
                text(b, t.getClass().getSimpleName() + ": " + String.valueOf(t.getMessage()).split("\n")[0]);
                b.append('}');
            }
            out.append(b).append('\n');
        }
        System.out.print(out);
        System.out.flush();
    }
}
