import sqlite3

SCHEMA = """
CREATE TABLE {t} (id INTEGER PRIMARY KEY, age INTEGER, score REAL, city TEXT,
                  name TEXT, active INTEGER, owner INTEGER);
"""
INDEXED = ("age", "score", "city", "name", "owner")


def to_sql(qshape, params):
    kind = qshape[0]
    if kind == "eq":
        params.append(qshape[2])
        return f"o.{qshape[1]} = ?"
    if kind == "range":
        params += [qshape[2], qshape[3]]
        return f"o.{qshape[1]} BETWEEN ? AND ?"
    if kind == "lt":
        params.append(qshape[2])
        return f"o.{qshape[1]} < ?"
    if kind == "and":
        return f"({to_sql(qshape[1], params)}) AND ({to_sql(qshape[2], params)})"
    if kind in ("prefix", "suffix", "substr"):
        s = qshape[2]
        params.append({"prefix": f"{s}%", "suffix": f"%{s}", "substr": f"%{s}%"}[kind])
        return f"o.{qshape[1]} LIKE ?"
    raise ValueError(qshape)


def create_objs_table(conn, t):
    conn.executescript(SCHEMA.format(t=t))


def index_objs_table(conn, t):
    for col in INDEXED:
        conn.execute(f"CREATE INDEX {t}_{col} ON {t}({col})")


class SqliteSystem:
    """sqlite3 in memory, one index per queried column; rows map back to objects by id."""

    name = "sqlite"
    holds_objects = False

    @staticmethod
    def make_objects(cols):
        return None  # shares the plain objects of the list comprehension

    @staticmethod
    def build(objs, cols):
        conn = sqlite3.connect(":memory:")
        # LIKE 'ab%' can use the name index only when LIKE is case sensitive
        conn.execute("PRAGMA case_sensitive_like = ON")
        create_objs_table(conn, "objs")
        conn.executescript("""
            CREATE TABLE owners (id INTEGER PRIMARY KEY, name TEXT);
            CREATE TABLE tags (obj INTEGER, tag TEXT);""")
        with conn:
            conn.executemany("INSERT INTO objs VALUES (?,?,?,?,?,?,?)", cols.records())
            conn.executemany("INSERT INTO owners VALUES (?,?)", enumerate(cols.owner_names))
            conn.executemany("INSERT INTO tags VALUES (?,?)",
                             ((i, t) for i, ts in enumerate(cols.tags) for t in ts))
        index_objs_table(conn, "objs")
        conn.execute("CREATE INDEX owners_name ON owners(name)")
        conn.execute("CREATE INDEX tags_tag ON tags(tag)")
        return conn

    def __init__(self, objs, handle):
        self.objs = objs
        self.conn = handle

    def _sql(self, qshape):
        kind = qshape[0]
        if kind == "all":
            return "SELECT id FROM objs", ()
        if kind == "owner_name":
            return ("SELECT o.id FROM objs o JOIN owners w ON o.owner = w.id "
                    "WHERE w.name = ?", (qshape[1],))
        if kind == "has_tag":
            return "SELECT obj FROM tags WHERE tag = ?", (qshape[1],)
        params = []
        where = to_sql(qshape, params)
        return f"SELECT o.id FROM objs o WHERE {where}", tuple(params)

    def query(self, qshape):
        sql, params = self._sql(qshape)
        conn, objs = self.conn, self.objs
        return lambda: [objs[i] for (i,) in conn.execute(sql, params)]

    @staticmethod
    def fruits_build(fruits, attrs):
        conn = sqlite3.connect(":memory:")
        conn.execute("CREATE TABLE fruits (i INTEGER PRIMARY KEY, size INTEGER, type TEXT, "
                     "color TEXT, shape TEXT)")
        with conn:
            conn.executemany("INSERT INTO fruits VALUES (:i, :size, :type, :color, :shape)", fruits)
        for a in attrs:
            conn.execute(f"CREATE INDEX fruits_{a} ON fruits({a})")
        return (conn, fruits)

    @staticmethod
    def fruits_query(handle, target):
        conn, fruits = handle
        sql = "SELECT i FROM fruits WHERE " + " AND ".join(f"{a} = ?" for a in target)
        params = tuple(target.values())
        return lambda: [fruits[i] for (i,) in conn.execute(sql, params)]

    def holders(self, count):
        names = [f"objs{k}" for k in range(2, count + 1)]
        for t in names:
            create_objs_table(self.conn, t)
            with self.conn:
                self.conn.execute(f"INSERT INTO {t} SELECT * FROM objs")
            index_objs_table(self.conn, t)
        return names

    def drop_holders(self, names):
        for t in names:
            self.conn.execute(f"DROP TABLE {t}")

    def assign(self, positions, values, holders):
        pairs = list(zip(values, positions))
        with self.conn:
            for t in ("objs", *holders):
                self.conn.executemany(f"UPDATE {t} SET age = ? WHERE id = ?", pairs)
