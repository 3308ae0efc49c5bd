import java.sql.*;
import java.util.Properties;

// Logs in over jTDS (Sybase mode, TDS 5.0), runs the statements given and
// prints what each answered: "ok", or the error's number, state and text.
public class TdsLogin {
    public static void main(String[] args) throws Exception {
        Class.forName("net.sourceforge.jtds.jdbc.Driver");
        String url = "jdbc:jtds:sybase://127.0.0.1:" + args[0] + "/" + args[1];
        Properties p = new Properties();
        p.setProperty("user", args[2]);
        p.setProperty("password", args[3]);
        p.setProperty("loginTimeout", "60");
        p.setProperty("socketTimeout", "120");
        Connection c;
        try {
            c = DriverManager.getConnection(url, p);
        } catch (SQLException e) {
            System.out.println("login refused " + e.getErrorCode() + " " + e.getSQLState() + " " + e.getMessage());
            System.exit(3);
            return;
        }
        System.out.println("logged in");
        for (int i = 4; i < args.length; ++i) {
            try (Statement s = c.createStatement()) {
                s.execute(args[i]);
                System.out.println("ok");
            } catch (SQLException e) {
                System.out.println("error " + e.getErrorCode() + " " + e.getSQLState() + " " + e.getMessage());
            }
        }
        c.close();
        System.out.println("logged out");
    }
}
