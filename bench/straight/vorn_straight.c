/* vorn_straight.c: vorn_test written the simple way in C, for comparison
 * only: the same configuration, families, insertions, report and query as
 * the program, with fscanf reading, one projection at a time, qsort and one
 * malloc per vector. Built by bench/straight.sh at -O2;
 * it must print what vorn_test prints, timing lines aside.
 *
 *   vorn_straight trace_file     (reads vorn.conf from the current folder)
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* Loads text vectors into l hash tables, one vector per slot, then prints the load of the tables
   and the stored vectors near a fixed query. main runs init_param first, because the configuration
   sizes the tables and the candidate list, and lsh needs the families and scratch buffers built
   there. insert_file then passes each vector to insert, which asks find_pos for slots and, when
   none in reach is free, swaps the vector in hand with a stored one and goes on with that. lsh
   serves both insertion and query, so both look at the same slots. hash_values, scaled and cands
   are shared scratch that is overwritten from call to call, so nothing here can run on two threads
   at once. */
#define PRIME 4294967291LL

/* The one instance is static and so starts as all zeros. init_param relies on this: a key absent
   from the file leaves 0, which its range checks take as missing. An absent lsh_type therefore
   means E2LSH. */
typedef struct {
    float r, w;
    int32_t k, l, size, dimension, offset, max_steps;
    float p;
    int32_t lsh_type, optimize_kickout;
} Conf;

/* The k hash functions of one table: a holds k rows of dimension coefficients, b one shift per
   row, uhf one multiplier per row for joining the k results into one number. */
typedef struct {
    float** a;
    float* b;
    uint32_t* uhf;
} Family;

/* One slot. data is owned by the table once stored, and flag is 1 while the slot is occupied.
   kick_count belongs to the slot, not to the vector: it grows with each eviction and stays when
   the contents change. */
typedef struct {
    void* data;
    int8_t flag;
    int32_t info;
    int32_t kick_count;
} Item;

typedef struct {
    Item* slots;
    uint32_t size, used;
} Table;

/* A slot that find_pos offers to insert. kick_count is a copy taken at that moment, so that
   cmp_kicks can sort candidates without going back to the tables. */
typedef struct {
    int32_t pos, hash_index, table_index, kick_count;
} Cand;

static Conf conf;
static Family* families;
static double* hash_values;
static float* scaled;
static Table* tables;
static Cand* cands;
static int32_t cand_cap;
static long long kick_total;
static double item_time, items_time;

/* Clamps instead of wrapping where long is 64 bits: 4294967297 becomes INT32_MAX, not 1. Text
   without a number gives 0, which store then refuses for keys that need at least 1. */
static int32_t to_int32(const char* text) {
    long v = strtol(text, NULL, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

/* NaN fails too, since any comparison with it is false. */
static int positive(float v) { return v > 0.0f && !isinf(v); }

/* Returns 1 when the value is acceptable. Numeric values are written to conf before they are
   checked, so after a 0 conf may hold the bad value and the caller has to give up. Unknown keys
   count as acceptable and are ignored. */
static int store(const char* key, const char* value) {
    if (!strcmp(key, "r")) return conf.r = (float)atof(value), positive(conf.r);
    if (!strcmp(key, "w")) return conf.w = (float)atof(value), positive(conf.w);
    if (!strcmp(key, "p")) return conf.p = (float)atof(value), positive(conf.p);
    if (!strcmp(key, "k")) return conf.k = to_int32(value), conf.k >= 1;
    if (!strcmp(key, "l")) return conf.l = to_int32(value), conf.l >= 1;
    if (!strcmp(key, "dimension")) return conf.dimension = to_int32(value), conf.dimension >= 1;
    if (!strcmp(key, "size")) return conf.size = to_int32(value), conf.size >= 1;
    if (!strcmp(key, "max_steps")) return conf.max_steps = to_int32(value), conf.max_steps >= 1;
    if (!strcmp(key, "offset")) return conf.offset = to_int32(value), conf.offset >= 0;
    if (!strcmp(key, "lsh_type")) {
        if (!strcmp(value, "e")) conf.lsh_type = 0;
        else if (!strcmp(value, "h")) conf.lsh_type = 1;
        else return 0;
        return 1;
    }
    if (!strcmp(key, "optimize_kickout")) {
        if (!strcmp(value, "on")) conf.optimize_kickout = 1;
        else if (!strcmp(value, "off")) conf.optimize_kickout = 0;
        else return 0;
        return 1;
    }
    return 1;
}

static int load_conf(const char* name) {
    FILE* f = fopen(name, "r");
    char line[1024];
    if (!f) {
        fprintf(stderr, "can't read configration file: %s.\n", name);
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        size_t n;
        char* eq = NULL;
        if (line[0] == '#' || line[0] == '\n') continue;
        n = strlen(line);
        /* A line that begins with a NUL byte has length 0, and line[n - 1] would then lie before
           the buffer. With eq left NULL such a line is refused below. */
        if (n > 0) {
            line[n - 1] = '\0';
            eq = strchr(line, '=');
        }
        if (!eq) {
            fprintf(stderr, "read configuration file failed: %s.\n", name);
            fclose(f);
            return -1;
        }
        *eq = '\0';
        if (!store(line, eq + 1)) {
            fprintf(stderr, "param %s need to be setted correctly.\n", line);
            fclose(f);
            return -1;
        }
    }
    fclose(f);
    printf("r = %.2f\nw = %.2f\nk = %d\nl = %d\nsize = %d\noffset = %d\ndimension = %d\n"
           "max_steps = %d\np = %.4f\nlsh_type = %s\noptimize %s\n\n",
           conf.r, conf.w, conf.k, conf.l, conf.size, conf.offset, conf.dimension, conf.max_steps, conf.p,
           conf.lsh_type == 0 ? "E2LSH" : "Hamming LSH", conf.optimize_kickout == 1 ? "on" : "off");
    /* Done after the printout, which shows w as configured. With w at 1 the division in lsh has no
       effect for Hamming LSH. */
    if (conf.lsh_type == 1) conf.w = 1.0f;
    return 0;
}

/* random() yields 0 to 2^31 - 1, so the quotient stays below hi, but rounding to float can reach
   hi itself: the largest draw with bounds 0 and 1 returns 1.0. */
static float uniform(float lo, float hi) {
    float width, ret;
    long r;
    if (lo > hi) { float t = lo; lo = hi; hi = t; }
    width = hi - lo;
    r = random();
    ret = (float)(lo + (long double)r * width / 2147483648.0L);
    return ret;
}

/* Box-Muller, keeping only the cosine half, so each call uses at least two draws. */
static float gaussian(void) {
    float u1 = uniform(0.0f, 1.0f), u2, angle;
    double s;
    while (u1 == 0.0f) u1 = uniform(0.0f, 1.0f);
    u2 = uniform(0.0f, 1.0f);
    s = sqrt(-2.0 * (double)logf(u1));
    angle = (float)((double)u2 * 6.283185307179586);
    return (float)((double)cosf(angle) * s);
}

/* Both bounds are included. A span that fits 31 bits takes one draw: for 1 to 536870912, count is
   2^29 and the result is 1 + (draw >> 2), at most 536870912. Wider spans join two draws into 62
   bits and scale by 2^62. */
static uint32_t uniform_uns32(uint32_t lo, uint32_t hi) {
    uint32_t d;
    uint64_t count;
    if (lo > hi) { uint32_t t = lo; lo = hi; hi = t; }
    d = hi - lo;
    /* Held in 64 bits because the full 32-bit span has 2^32 values, which would wrap to 0. */
    count = (uint64_t)d + 1;
    if ((int32_t)d >= 0) return lo + (uint32_t)(((uint64_t)random() * count) >> 31);
    {
        uint64_t high = (uint64_t)random(), low = (uint64_t)random();
        double v = (double)((high << 31) + low);
        long double scaled = (long double)v * (long double)(double)count / 4611686018427387904.0L;
        return lo + (uint32_t)(uint64_t)(int64_t)scaled;
    }
}

/* A symmetric p-stable variate by the Chambers-Mallows-Stuck formula, from exactly two draws. With
   p = 1 the exponent e is 0 and the result is tan(theta), a Cauchy variate: u1 = 0.75 gives theta
   = pi/4 and a result of about 1. */
static float stable(double p) {
    float u1 = uniform(0.0f, 1.0f), u2 = uniform(0.0f, 1.0f);
    double theta = ((double)u1 - 0.5) * 3.141592653589793;
    float s = sinf((float)(p * theta));
    float g = powf(cosf((float)theta), (float)(1.0 / p));
    float q = (float)(s / g);
    float e = (float)((1.0 - p) / p);
    float h = cosf((float)((1.0 - p) * theta));
    float d = (float)((double)h / -log((double)u2));
    return (float)(powf(d, e) * q);
}

static int32_t trunc_int32(long double v) {
    /* Converting a value outside the range is undefined in C, so such values map to INT32_MIN. The
       test is written negated so that NaN takes this path as well. */
    if (!(v >= -2147483648.0L && v < 2147483648.0L)) return INT32_MIN;
    return (int32_t)v;
}

/* Only the sign is returned, because a difference such as 0.4 cast to int would be 0 and read as
   equal. */
static int cmp_double(const void* x, const void* y) {
    double d = *(const double*)x - *(const double*)y;
    return d == 0.0 ? 0 : d > 0.0 ? 1 : -1;
}

/* Hash of v for table t, before reduction by the table size. v is divided by r, projected on the k
   rows, shifted and divided by w. E2LSH truncates each result and combines them with uhf; Hamming
   LSH raises them to the power p and takes a median. */
static uint32_t lsh(const float* v, int32_t t) {
    Family* f = &families[t];
    float* buf = scaled;
    int64_t total = 0;
    int32_t i, j;
    for (i = 0; i < conf.dimension; ++i) buf[i] = v[i] / conf.r;
    for (j = 0; j < conf.k; ++j) {
        double sum = 0.0;
        for (i = 0; i < conf.dimension; ++i) sum = sum + (double)buf[i] * (double)f->a[j][i];
        sum = sum + (double)f->b[j];
        sum = sum / (double)conf.w;
        /* The sign is dropped, so projections of 1.5 and -1.5 both truncate to 1. */
        hash_values[j] = fabs(sum);
    }
    if (conf.lsh_type == 0) {
        uint64_t sum = 0;
        for (j = 0; j < conf.k; ++j) {
            uint32_t m = (uint32_t)trunc_int32((long double)hash_values[j]) * f->uhf[j];
            /* One subtraction is enough, since a 32-bit value is less than twice PRIME. 2^32
               exceeds PRIME by 5, so 4294967295 becomes 4. */
            if (m >= (uint32_t)PRIME) m -= (uint32_t)PRIME;
            sum += m;
        }
        total = (int64_t)sum;
    } else {
        for (j = 0; j < conf.k; ++j) hash_values[j] = (double)powf((float)hash_values[j], conf.p);
        qsort(hash_values, (size_t)conf.k, sizeof(double), cmp_double);
        /* The middle element after sorting; for an even k it is the upper of the two, such as the
           third smallest of 4. */
        total = trunc_int32((long double)hash_values[conf.k / 2] * (long double)1.425);
    }
    return (uint32_t)(uint64_t)(total % PRIME);
}

/* Returns 1 on success and -1 on failure. The order of draws fixes the hash functions: first the k
   multipliers, then for each table and row the coefficients followed by the shift. Nothing here
   seeds random(), so each run starts from the same default sequence, and a draw added or moved
   changes the slots. */
static int init_param(const char* name) {
    uint32_t* uhf;
    int32_t t, j, e;
    if (load_conf(name) != 0) return -1;
    if (conf.l < 1) {
        fprintf(stderr, "param l is missing from %s: it must be 1 or more.\n", name);
        return -1;
    }
    if (conf.lsh_type == 1 && conf.k < 1) {
        fprintf(stderr, "param k is missing from %s: Hamming LSH needs 1 or more.\n", name);
        return -1;
    }
    uhf = malloc((size_t)(conf.k > 0 ? conf.k : 1) * sizeof(uint32_t));
    for (j = 0; j < conf.k; ++j) uhf[j] = uniform_uns32(1, 536870912);
    families = calloc((size_t)conf.l, sizeof(Family));
    for (t = 0; t < conf.l; ++t) {
        families[t].a = calloc((size_t)conf.k + 1, sizeof(float*));
        families[t].b = calloc((size_t)conf.k + 1, sizeof(float));
        families[t].uhf = calloc((size_t)conf.k + 1, sizeof(uint32_t));
    }
    for (t = 0; t < conf.l; ++t) {
        for (j = 0; j < conf.k; ++j) {
            families[t].a[j] = calloc((size_t)conf.dimension + 1, sizeof(float));
            for (e = 0; e < conf.dimension; ++e) {
                families[t].a[j][e] = conf.lsh_type == 0 ? gaussian() : stable((double)conf.p);
            }
            /* Hamming LSH takes no draw for the shift, so its sequence holds coefficients only. */
            families[t].b[j] = conf.lsh_type == 0 ? uniform(0.0f, conf.w) : 0.0f;
        }
        /* Every table gets the same multipliers; the tables differ only in a and b. */
        memcpy(families[t].uhf, uhf, (size_t)conf.k * sizeof(uint32_t));
    }
    free(uhf);
    hash_values = calloc((size_t)conf.k + 1, sizeof(double));
    scaled = calloc((size_t)conf.dimension + 1, sizeof(float));
    if (conf.size < 1) fprintf(stderr, "param size is missing from %s: it must be 1 or more.\n", name);
    if (conf.dimension < 1) fprintf(stderr, "param dimension is missing from %s: it must be 1 or more.\n", name);
    return conf.size < 1 || conf.dimension < 1 ? -1 : 1;
}

/* Fewest kicks first. The subtraction is unsigned because signed overflow would be undefined. */
static int cmp_kicks(const void* x, const void* y) {
    return (int32_t)((uint32_t)((const Cand*)x)->kick_count - (uint32_t)((const Cand*)y)->kick_count);
}

/* Fills the front of cands and returns their number: positive when they are free slots, negative
   when all slots in reach are occupied. The home slot of each table comes first, and neighbours up
   to offset away are read only when no home slot is free. The result is never 0, as l is at least
   1. */
static int32_t find_pos(const float* v) {
    int32_t l = conf.l, front = 0, back = l - 1, t, j, next, free_count = 0;
    int64_t off = conf.offset;
    for (t = 0; t < l; ++t) {
        uint32_t b = lsh(v, t) % tables[t].size;
        Item* s = &tables[t].slots[b];
        Cand c;
        c.pos = (int32_t)b;
        c.hash_index = t;
        c.table_index = t;
        c.kick_count = s->kick_count;
        /* Free slots grow from the front and occupied ones from the back of the first l entries.
           If none is free, the occupied ones fill all l entries, which the second pass reads as
           its starting points. */
        if (s->flag == 1) cands[back--] = c;
        else cands[front++] = c;
    }
    if (front > 0) return front;
    next = l;
    back = cand_cap - 1;
    for (j = 0; j < l; ++j) {
        int64_t b = cands[j].pos, p, high, low;
        int32_t f = cands[j].hash_index;
        t = cands[j].table_index;
        /* The window is cut at the table ends and doesn't wrap round. With size 10, offset 2 and
           home slot 9, high is 9 and low is 7. */
        high = b + off < (int64_t)tables[t].size - 1 ? b + off : (int64_t)tables[t].size - 1;
        low = b - off > 0 ? b - off : 0;
        for (p = high; p >= low; --p) {
            Cand c;
            if (p == b) continue;
            c.pos = (int32_t)p;
            c.hash_index = f;
            c.table_index = t;
            c.kick_count = tables[t].slots[p].kick_count;
            /* Occupied neighbours are added after the home slots, free ones downwards from the end
               of cands. They can't meet, because cand_cap has room for 2 * offset + 1 slots per
               table. */
            if (tables[t].slots[p].flag == 1) cands[next++] = c;
            else { cands[back--] = c; ++free_count; }
        }
    }
    if (free_count == 0) return -next;
    /* The free entries move to the front, where insert expects them. Source indexes are never
       below the target, so a forward copy is right even if the ranges overlap. */
    for (j = 0; j < free_count; ++j) cands[j] = cands[cand_cap - free_count + j];
    return free_count;
}

/* Returns an index into the first m entries of cands; m must be above 0. Sorting reorders cands,
   so an entry has to be read after this call. */
static int32_t choose(int32_t m, int sorted) {
    if (sorted) {
        qsort(cands, (size_t)m, sizeof(Cand), cmp_kicks);  /* glibc's merge sort: stable */
        return 0;
    }
    /* In glibc rand() and random() share one state, so these choices carry on from the sequence
       that made the families. */
    return rand() % m;
}

/* Unsigned arithmetic lets the microseconds borrow from the seconds: from 1 s 900000 to 2 s 100000
   gives 1000000 + 100000 - 900000 = 200000. The result holds for spans below about 2147 seconds. */
static double micros(const struct timeval* a, const struct timeval* b) {
    uint32_t s = (uint32_t)b->tv_sec - (uint32_t)a->tv_sec;
    uint32_t u = s * 1000000u + (uint32_t)b->tv_usec - (uint32_t)a->tv_usec;
    return (double)(int32_t)u;
}

/* 1 when placed; 0 with *dropped holding the item left in hand. */
static int insert(void* data, void** dropped) {
    int32_t budget = conf.max_steps, half = conf.max_steps / 2, spent;
    int kicked = 0;
    Cand last = {0, 0, 0, 0};
    struct timeval start, end;
    gettimeofday(&start, NULL);
    while (budget >= 0) {
        int32_t n = find_pos(data);
        /* With optimize_kickout on, the least-kicked slot is taken once less than half the budget
           is left. For max_steps 10 that is from budget 4 down; before that the choice is random. */
        int least = conf.optimize_kickout == 1 && budget < half;
        if (n > 0) {
            Cand c = cands[choose(n, least)];
            Item* s = &tables[c.table_index].slots[(uint32_t)c.pos % tables[c.table_index].size];
            if (s->flag == 1) {
                fputs("Error: insert used position, have to exit!\n", stderr);
                exit(-1);
            }
            s->data = data;
            s->info = 0;
            s->flag = 1;
            ++tables[c.table_index].used;
            break;
        }
        /* The round at budget 0 only looks for a free slot. With max_steps 3 there are swaps at
           budgets 3, 2 and 1, and the last vector evicted still gets a try. */
        if (budget != 0 && n != 0) {
            int32_t m = -n, choice = choose(m, least);
            Cand c;
            Item* s;
            void* old;
            /* last is the slot the vector in hand was just evicted from. Choosing it again would
               undo the previous swap, so the next candidate is taken; with a single candidate it
               is the same slot again. */
            if (kicked && cands[choice].table_index == last.table_index && cands[choice].pos == last.pos) {
                choice = (choice + 1) % m;
            }
            c = cands[choice];
            s = &tables[c.table_index].slots[(uint32_t)c.pos % tables[c.table_index].size];
            old = s->data;
            s->data = data;
            s->info = 0;
            /* The slot stays occupied through a swap, so used doesn't change here. */
            ++s->kick_count;
            data = old;
            last = c;
            kicked = 1;
        }
        --budget;
    }
    /* Counts the rounds that placed nothing: 0 when a free slot is found at once, max_steps + 1
       when the vector is dropped. */
    spent = (int32_t)((uint32_t)conf.max_steps - (uint32_t)budget);
    kick_total += spent;
    gettimeofday(&end, NULL);
    item_time = micros(&start, &end);
    items_time += item_time;
    if (budget < 0) {
        *dropped = data;
        return 0;
    }
    return 1;
}

/* One number; the offset of its first byte (after white space) in *start.
 * 1, 0 when the text there is no number, EOF at the end. */
static int read_number(FILE* f, long* offset, long* start, float* x) {
    int skipped = -1, used = -1;
    /* scanf doesn't count %n in its result, so 1 means that a number was read. For "1.5 abc" the
       first call moves the offset to 3, and the second skips one blank, sets start to 4 and
       returns 0. */
    int got = fscanf(f, " %n%f%n", &skipped, x, &used);
    if (skipped >= 0) *start = *offset + skipped;
    if (got == 1) *offset += used;
    return got;
}

/* Returns the number of vectors loaded before the end or the first problem, or -1 if the file
   can't be opened. Numbers are taken in groups of dimension and line breaks mean nothing: with
   dimension 3, seven numbers make two vectors and the seventh is released without a message. */
static int32_t insert_file(const char* path) {
    FILE* f = fopen(path, "r");
    int32_t count = 0, i;
    long offset = 0, start = 0;
    if (!f) {
        fprintf(stderr, "can't open file %s\n", path);
        return -1;
    }
    for (;;) {
        float* v;
        float first;
        int got = read_number(f, &offset, &start, &first);
        if (got == EOF) break;
        if (got == 0) {
            fprintf(stderr, "vornInsertFile: %s: not a number at byte offset %ld, loading stopped.\n", path, start);
            break;
        }
        v = malloc((size_t)conf.dimension * sizeof(float));
        if (!v) {
            fputs("vornInsertFile: allocate memory failed.\n", stderr);
            break;
        }
        v[0] = first;
        for (i = 1; i < conf.dimension; ++i) {
            got = read_number(f, &offset, &start, &v[i]);
            if (got != 1) break;
        }
        if (i < conf.dimension) {
            free(v);
            if (got == 0) {
                fprintf(stderr, "vornInsertFile: %s: not a number at byte offset %ld, loading stopped.\n", path, start);
            }
            break;
        }
        {
            void* dropped = NULL;
            if (!insert(v, &dropped)) {
                /* After swaps the vector left in hand may be an earlier one, while v sits in a
                   table. So dropped is freed here, never v. */
                free(dropped);
                fprintf(stderr, "vornInsertFile: kick-out budget ran out after %d vectors, loading stopped.\n", count);
                break;
            }
        }
        ++count;
    }
    fclose(f);
    return count;
}

static void report(void) {
    uint32_t size_sum = 0, used_sum = 0;
    int32_t t;
    printf("total %ld data skiped.\n", 0L);
    fputs("\t size \t used \t load\n", stdout);
    for (t = 0; t < conf.l; ++t) {
        float load = (float)((double)tables[t].used / (double)tables[t].size);
        printf("table%d\t%ld\t%ld\t%f\n", t, (long)tables[t].size, (long)tables[t].used, (double)load);
        size_sum += tables[t].size;
        used_sum += tables[t].used;
    }
    printf("SUM\t%ld\t%ld\t%f\n", (long)size_sum, (long)used_sum, (double)used_sum / (double)size_sum);
    printf("Kick out Times : %lld\n", kick_total);
    printf("Insert Items Time: %.2lfus\n", items_time);
    printf("Insert Item Time(last one) : %.2lfns\n", item_time * 1000.0);
}

static float distance(const float* a, const float* b, int32_t n) {
    float sum = 0.0f;
    int32_t i;
    for (i = 0; i < n; ++i) {
        double d = (double)a[i] - (double)b[i];
        /* The running sum is rounded to float after each term, so the result depends on this order
           of additions. */
        sum = (float)((double)sum + d * d);
    }
    return (float)sqrt((double)sum);
}

int main(int argc, char* argv[]) {
    static const float base[5] = {84.0188f, 39.4383f, 78.3099f, 79.8440f, 91.1647f};
    float* query;
    int32_t t, shown, i;
    if (argc != 2) {
        printf("Usage: %s trace_file\n", argv[0]);
        return -1;
    }
    if (init_param("vorn.conf") < 0) {
        fputs("init vorn param failed.\n", stderr);
        return -1;
    }
    tables = calloc((size_t)conf.l, sizeof(Table));
    for (t = 0; t < conf.l; ++t) {
        tables[t].slots = calloc((size_t)conf.size, sizeof(Item));
        tables[t].size = (uint32_t)conf.size;
    }
    /* For each table the home slot and up to offset neighbours on both sides: l = 2 and offset = 1
       give 6 entries. find_pos relies on this bound. */
    cand_cap = conf.l * (2 * conf.offset + 1);
    cands = calloc((size_t)cand_cap, sizeof(Cand));

    insert_file(argv[1]);
    report();

    shown = conf.dimension < 5 ? conf.dimension : 5;
    /* At least five floats, so that the copy of base fits when dimension is smaller. Coordinates
       past the fifth stay 0; lsh reads all of them, while distance compares only those shown. */
    query = calloc((size_t)(conf.dimension > 5 ? conf.dimension : 5), sizeof(float));
    memcpy(query, base, sizeof base);
    fputs("\n Input vector:\n", stdout);
    for (i = 0; i < shown; ++i) printf("%.4f  ", (double)query[i]);
    fputs("\n ANN result:\n", stdout);
    for (t = 0; t < conf.l; ++t) {
        int64_t b = lsh(query, t) % tables[t].size, p;
        int64_t high = b + conf.offset < (int64_t)tables[t].size - 1 ? b + conf.offset : (int64_t)tables[t].size - 1;
        int64_t low = b - conf.offset > 0 ? b - conf.offset : 0;
        /* The same window as in find_pos, home slot included, so a slot that insertion could have
           used for this hash is looked at. */
        for (p = high; p >= low; --p) {
            const float* c = tables[t].slots[p].data;
            if (tables[t].slots[p].flag != 1) continue;
            printf("\nDistance : %.4f\n", (double)distance(query, c, shown));
            for (i = 0; i < shown; ++i) printf("%.4f  ", (double)c[i]);
            fputs("\n", stdout);
        }
    }

    free(query);
    for (t = 0; t < conf.l; ++t) {
        uint32_t s;
        /* An empty slot still has the null pointer from calloc, which free accepts. */
        for (s = 0; s < tables[t].size; ++s) free(tables[t].slots[s].data);
        free(tables[t].slots);
    }
    free(tables);
    free(cands);
    free(scaled);
    return 0;
}
