"""The one generated data set every system indexes.

The data set is kept as columns of plain Python values; each system builds its
own objects or rows from the same columns, so that assignments made through one
system never reach another.  Attribute `id` equals the object's position in
every list, which is how results of different systems are compared.
"""

import random
import string
from dataclasses import dataclass

N_CITIES = 1000
N_TAGS = 50
N_OWNERS = 10_000
NAME_LEN = 10

CITIES = [f"city{i:04d}" for i in range(N_CITIES)]
TAGS = [f"tag{i:02d}" for i in range(N_TAGS)]


class Owner:
    """A plain owner object, as the peers hold it."""

    def __init__(self, name):
        self.name = name


class Row:
    """A plain object with the benchmark's attributes, as the peers hold it."""

    def __init__(self, id, age, score, city, name, active, tags, owner):
        self.id = id
        self.age = age
        self.score = score
        self.city = city
        self.name = name
        self.active = active
        self.tags = tags
        self.owner = owner


@dataclass
class Columns:
    n: int
    age: list
    score: list
    city: list
    name: list
    active: list
    tags: list
    owner: list          # index into owner_names
    owner_names: list

    def rows(self):
        """Fresh plain objects (one set per system that holds objects)."""
        owners = [Owner(s) for s in self.owner_names]
        return [
            Row(i, self.age[i], self.score[i], self.city[i], self.name[i],
                self.active[i], list(self.tags[i]), owners[self.owner[i]])
            for i in range(self.n)
        ]

    def records(self):
        """Row tuples (id, age, score, city, name, active, owner)."""
        return zip(range(self.n), self.age, self.score, self.city, self.name,
                   self.active, self.owner)


def generate(n, seed=20240607):
    rnd = random.Random(seed)
    letters = string.ascii_lowercase
    return Columns(
        n=n,
        age=[rnd.randrange(100) for _ in range(n)],
        score=[rnd.random() for _ in range(n)],
        city=[rnd.choice(CITIES) for _ in range(n)],
        name=["".join(rnd.choices(letters, k=NAME_LEN)) for _ in range(n)],
        active=[rnd.random() < 0.5 for _ in range(n)],
        tags=[tuple(rnd.sample(TAGS, rnd.randrange(4))) for _ in range(n)],
        owner=[rnd.randrange(N_OWNERS) for _ in range(n)],
        owner_names=[f"owner{i:05d}" for i in range(N_OWNERS)],
    )


# The four-attribute data set of Dex's published example: fruits of random
# size 1-100, type, colour and shape; "green cubic watermelons of size 50".
FRUIT_TYPES = ["apple", "grape", "mango", "banana", "watermelon"]
FRUIT_COLORS = ["red", "orange", "yellow", "green", "blue"]
FRUIT_SHAPES = ["cube", "sphere", "pyramid", "dodecahedron"]
FRUIT_TARGET = {"type": "watermelon", "size": 50, "color": "green", "shape": "cube"}


def generate_fruits(n, seed=1):
    """Dicts with an extra key `i` (the position) used only to compare results."""
    rnd = random.Random(seed)
    return [
        {"i": i, "size": rnd.randint(1, 100), "type": rnd.choice(FRUIT_TYPES),
         "color": rnd.choice(FRUIT_COLORS), "shape": rnd.choice(FRUIT_SHAPES)}
        for i in range(n)
    ]
