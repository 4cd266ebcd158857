// The least work that retention's rules ask of a backup directory where every pair is kept:
// list it, read every manifest-named file whole, lstat each archive beside it. It decodes and
// deletes nothing. Names are sorted before the files are opened, as the rules list them; that
// also visits inodes in creation order, which costs the kernel less than the directory's hash
// order. Files are named relative to the open directory.
//   least_work DIR
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int byName(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: least_work DIR\n");
        return 2;
    }
    const int dirFd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirFd < 0 ? NULL : fdopendir(dup(dirFd));
    if (dir == NULL) {
        perror(argv[1]);
        return 1;
    }
    size_t count = 0, capacity = 1024;
    char** names = malloc(capacity * sizeof *names);
    const struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_type == DT_DIR) continue;
        const size_t len = strlen(e->d_name);
        if (len < 13 || strncmp(e->d_name, "cp-", 3) != 0 || strcmp(e->d_name + len - 10, ".dump.json") != 0)
            continue;
        if (count == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
        names[count++] = strdup(e->d_name);
    }
    closedir(dir);
    qsort(names, count, sizeof *names, byName);

    static char buf[65536];
    char archive[NAME_MAX + 1];
    long bytes = 0, archives = 0;
    for (size_t i = 0; i < count; ++i) {
        const int fd = openat(dirFd, names[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            perror(names[i]);
            return 1;
        }
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            bytes += n;
        close(fd);
        if (n < 0) {
            perror(names[i]);
            return 1;
        }
        const size_t len = strlen(names[i]) - 5;
        memcpy(archive, names[i], len);
        archive[len] = '\0';
        struct stat st;
        if (fstatat(dirFd, archive, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++archives;
    }
    printf("%zu manifests, %ld bytes, %ld archives\n", count, bytes, archives);
    return 0;
}
